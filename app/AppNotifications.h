#pragma once

namespace corvantis {

// The notifications the delegate observes besides those of MessageBox.h ("ProfileUpdated", "GlobalUpdated",
// "ShowAbout", "MessageBox"). Their own header, so that the threads that post them need not know the delegate.
inline constexpr const char* kLogNotification = "Log";
inline constexpr const char* kLoopDetectNotification = "LoopDetect";
inline constexpr const char* kGetPasswordNotification = "GetPassword";
inline constexpr const char* kPushToFrontNotification = "PushToFront";
// Posted on the main thread when the machine is about to power off (logind's PrepareForShutdown(true)).
inline constexpr const char* kWillPowerOffNotification = "NSWorkspaceWillPowerOffNotification";
inline constexpr const char* kVpnStatusDidChangeNotification = "NEVPNStatusDidChangeNotification";

} // namespace corvantis
