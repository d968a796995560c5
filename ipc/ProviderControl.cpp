/*
 * Defines the control service's interface and a client for it. The client's constructor connects
 * to "<name>.control", sets this interface as the remote one and resumes the connection. Its
 * destructor invalidates the connection. Each client method sends one selector and converts the
 * reply array to the caller's type. start, sendProviderMessage, status and followStatus fall back
 * to a failure, nullopt or 0 when the array has the wrong size or types.
 */
#include "ipc/ProviderControl.h"

namespace corvantis {

namespace {

using T = XpcObject::Type;

} // namespace

XpcInterfacePtr ProviderControlInterface()
{
    // Never destroyed: a thread still at work while the program exits may make a connection then.
    static const XpcInterfacePtr* const interface = new XpcInterfacePtr(std::make_shared<const XpcInterface>(
        "ProviderControl",
        std::vector<XpcSelector> {
            { kStartProviderSelector, { { T::Integer } },
                std::vector<XpcValueType> { { T::Bool }, { T::Integer }, { T::String } } },
            { kStopProviderSelector, { { T::Integer }, { T::Integer } }, std::vector<XpcValueType> { { T::Bool } } },
            { kSendProviderMessageSelector, { { T::Data } }, std::vector<XpcValueType> { { T::Data, true } } },
            { kProviderStatusSelector, { { T::Integer } }, std::vector<XpcValueType> { { T::Integer } } },
            { kFollowProviderStatusSelector, { { T::Integer }, { T::Integer } },
                std::vector<XpcValueType> { { T::Integer } } },
        }));
    return *interface;
}

std::string ProviderControlServiceName(const std::string& serviceName)
{
    // For example, "proxy" becomes "proxy.control".
    return serviceName + ".control";
}

ProviderControlClient::ProviderControlClient(const std::string& serviceName)
    : m_connection(XpcConnection::createForService(ProviderControlServiceName(serviceName)))
{
    // The remote interface is set before resume(), so it is in place before any call is sent.
    m_connection->setRemoteObjectInterface(ProviderControlInterface());
    m_connection->resume();
}

ProviderControlClient::~ProviderControlClient()
{
    // Ends the link; per the class's contract, calls still waiting on it then get no reply.
    m_connection->invalidate();
}

void ProviderControlClient::start(int kind, std::function<void(std::optional<FlowError>)> reply)
{
    m_connection->sendMessage(kStartProviderSelector, { XpcObject(kind) }, [reply](XpcArray values) {
        // Success needs exactly three values with a first value of true; anything else reports an
        // error.
        const bool ok = values.size() == 3 && values[0].boolean() && *values[0].boolean();
        if (ok)
            return reply(std::nullopt);
        FlowError error;
        // When the code or the text is missing or has the wrong type, the error keeps FlowError's
        // default code and description.
        if (values.size() == 3 && values[1].integer() && values[2].string()) {
            error.code = *values[1].integer();
            error.description = *values[2].string();
        }
        reply(error);
    });
}

void ProviderControlClient::stop(int kind, int reason, std::function<void()> reply)
{
    // The reply's values are ignored; the block only signals that the stop was answered.
    m_connection->sendMessage(
        kStopProviderSelector, { XpcObject(kind), XpcObject(reason) }, [reply](XpcArray) { reply(); });
}

void ProviderControlClient::sendProviderMessage(
    const std::vector<uint8_t>& message, std::function<void(std::optional<std::vector<uint8_t>>)> reply)
{
    m_connection->sendMessage(
        kSendProviderMessageSelector, { XpcObject(PlistData(message)) }, [reply](XpcArray values) {
            // A missing or non-data first value gives nullopt, while an empty data value still
            // gives an empty vector.
            if (!values.empty() && values[0].data())
                return reply(*values[0].data());
            reply(std::nullopt);
        });
}

void ProviderControlClient::status(int kind, std::function<void(int)> reply)
{
    m_connection->sendMessage(kProviderStatusSelector, { XpcObject(kind) }, [reply](XpcArray values) {
        // A missing or non-integer value reads as 0, which cannot be told apart from a real state
        // 0.
        reply(!values.empty() && values[0].integer() ? static_cast<int>(*values[0].integer()) : 0);
    });
}

void ProviderControlClient::followStatus(int kind, int known, std::function<void(int)> reply)
{
    m_connection->sendMessage(
        kFollowProviderStatusSelector, { XpcObject(kind), XpcObject(known) }, [reply](XpcArray values) {
            // Same fallback as status: an unusable reply reads as state 0.
            reply(!values.empty() && values[0].integer() ? static_cast<int>(*values[0].integer()) : 0);
        });
}

} // namespace corvantis
