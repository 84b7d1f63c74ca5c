#pragma once

// What the grabber prints on its standard output that a parent acts upon,
// spelled once: the grabber prints these and fsgrab matches them. The words
// are the same on every platform (the device is "/dev/fsevents" even where
// it is fanotify), as parents written for the first grabber match them too.
namespace KivFileEvent {
namespace GrabberLines {

// The event device could not be opened for want of rights; the grabber ends.
inline constexpr char kNoRights[] = "Could not open '/dev/fsevents' without root rights. Disabled file events.";
// The device could not be cloned; strerror(errno) and "(errno)." follow, and the grabber ends.
inline constexpr char kCloneFailed[] = "Error cloning fd, disabled file events: ";

// Once the device is set up: how it hears changes and what that costs
// (filesystem marks with root, directory marks without), after this prefix.
inline constexpr char kListening[] = "Listening ";

// Each control message as it is carried out: the prefix, then its name (or
// the number of a kind the grabber does not know).
#define KIV_GRABBER_RECEIVED "- received msg -- "
inline constexpr char kReceived[] = KIV_GRABBER_RECEIVED;
inline constexpr char kReceivedQuit[] = KIV_GRABBER_RECEIVED "quit";
inline constexpr char kReceivedAddDir[] = KIV_GRABBER_RECEIVED "adddir";
inline constexpr char kReceivedRemoveDir[] = KIV_GRABBER_RECEIVED "removedir";
inline constexpr char kReceivedStartSleep[] = KIV_GRABBER_RECEIVED "startsleep";
inline constexpr char kReceivedEndSleep[] = KIV_GRABBER_RECEIVED "endsleep";
#undef KIV_GRABBER_RECEIVED
// A stop signal (SIGTERM, SIGINT), carried out as quit; the grabber ends.
inline constexpr char kReceivedSignal[] = "- received signal -- ";
inline constexpr char kReceivedSignalQuit[] = "- received signal -- quit";

}  // namespace GrabberLines
}  // namespace KivFileEvent
