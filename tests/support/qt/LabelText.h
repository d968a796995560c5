#pragma once

// For Qt tests: whether a label shows its text character for character. A label that takes its text for markup
// hides tags and turns entities into characters, so it lays out a different text than a plain one would.

#include <QLabel>

namespace corvantis::test {

inline bool ShowsTextAsWritten(const QLabel& label)
{
    QLabel plain;
    plain.setFont(label.font());
    plain.setWordWrap(label.wordWrap());
    plain.setContentsMargins(label.contentsMargins());
    plain.setMargin(label.margin());
    plain.setIndent(label.indent());
    plain.setAlignment(label.alignment());
    // A selectable label lays its text out through an editor's document, which measures a little differently.
    plain.setTextInteractionFlags(label.textInteractionFlags());
    plain.setTextFormat(Qt::PlainText);
    plain.setText(label.text());
    return plain.sizeHint() == label.sizeHint();
}

} // namespace corvantis::test
