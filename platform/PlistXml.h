#pragma once

#include "platform/PlistValue.h"
#include "platform/Result.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace corvantis {

// The XML property-list format ("<plist version="1.0">"), as our defaults files and other plist tools use it.
// Stateless; safe from any thread.
class PlistXml final {
public:
    PlistXml() = delete;

    // The most containers (arrays and dictionaries) a document nests, one inside the other, the outermost
    // included. The same bound holds for reading and writing, so that whatever is written reads back; it stays
    // well inside the XML reader's own bound on element nesting (256, the <plist> element and a leaf included).
    static constexpr size_t kMaxNesting = 200;

    // Parses a whole XML property list. The parser never touches the network, loads no DTD and expands no
    // entities: a document that refers to an entity, or holds an element this format does not know (such as
    // <date>), is refused with an error, and so is nesting deeper than kMaxNesting containers.
    static Result<PlistValue> parse(std::string_view xml);

    // The XML text of `value` (UTF-8, tab-indented). Fails when a string or key cannot be carried by XML:
    // text that is not UTF-8, or holds NUL or another control character besides tab, line feed and return; and
    // when containers nest deeper than kMaxNesting.
    static Result<std::string> serialize(const PlistValue& value);

    // Whether `value` can be written (see serialize) inside `enclosingContainers` containers: a value stored
    // under a key of a file's top dictionary has one around it.
    static bool isStorable(const PlistValue& value, size_t enclosingContainers = 0);
    // Whether `text` is valid UTF-8 free of the control characters XML cannot carry.
    static bool isStorableText(std::string_view text);
};

} // namespace corvantis
