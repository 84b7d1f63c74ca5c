/*
 * Checks how fsgrab reads the grabber's output lines and how it words an end it did not ask for.
 * One test sorts single lines into chatter, faults and device trouble. The other pairs a
 * GrabberEnd with a DeviceTrouble value and compares the complete list of lines meant for the
 * user. Exited and Killed build the ends by hand, so no process is started.
 */
#include "GrabberOutcome.h"

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Fsgrab::DeviceTrouble;
using KivFileEvent::GrabberEnd;

// Leaves the signal fields at their defaults. Setting reaped matters: a GrabberEnd with nothing
// set is the case reported as one that could not be waited for.
GrabberEnd Exited(int status) {
    GrabberEnd end;
    end.reaped = true;
    end.exited = true;
    end.exitStatus = status;
    return end;
}

GrabberEnd Killed(int signalNumber) {
    GrabberEnd end;
    end.reaped = true;
    end.signaled = true;
    end.signalNumber = signalNumber;
    return end;
}

TEST(GrabberOutcomeTest, TellsChatterFromFaults) {
    EXPECT_TRUE(Fsgrab::IsGrabberChatter("- received msg -- adddir"));
    // What follows the "--" may be a bare number as well as a word, but the prefix without that
    // part is not chatter, as the last check here shows.
    EXPECT_TRUE(Fsgrab::IsGrabberChatter("- received msg -- 9"));
    EXPECT_FALSE(Fsgrab::IsGrabberChatter("error in GetMsg"));
    EXPECT_FALSE(Fsgrab::IsGrabberChatter("- received msg"));

    EXPECT_EQ(Fsgrab::DeviceTroubleIn("Could not open '/dev/fsevents' without root rights. Disabled file events."),
              DeviceTrouble::NoRights);
    EXPECT_EQ(Fsgrab::DeviceTroubleIn("Error cloning fd, disabled file events: Operation not permitted(1)."),
              DeviceTrouble::CloneFailed);
    // Not being chatter does not make a line device trouble: this one is neither.
    EXPECT_EQ(Fsgrab::DeviceTroubleIn("error in GetMsg"), DeviceTrouble::None);
}

struct EndCase {
    GrabberEnd end;
    DeviceTrouble trouble;
    std::vector<std::string> lines;
};

TEST(GrabberOutcomeTest, SaysHowTheGrabberEndedAndWhatToDo) {
    // Exit status 255 is reported as a failed set-up, and the trouble then picks the wording:
    // NoRights names the event interface, while CloneFailed and None share the same two lines.
    const std::vector<EndCase> cases = {
        {Exited(255),
         DeviceTrouble::NoRights,
         {std::string("cannot watch: reading file events needs root rights, and the grabber could not open the "
                      "kernel's event interface (") +
              KIV_EVENT_INTERFACE + ")",
          "run fsgrab as root, for example with sudo"}},
        {Exited(255),
         DeviceTrouble::CloneFailed,
         {"cannot watch: the grabber could not set up the file event device (exit status 255)",
          "watching needs root rights: run fsgrab as root, for example with sudo"}},
        {Exited(255),
         DeviceTrouble::None,
         {"cannot watch: the grabber could not set up the file event device (exit status 255)",
          "watching needs root rights: run fsgrab as root, for example with sudo"}},
        // The device line alone does not count when the grabber went on and ended otherwise.
        {Exited(0), DeviceTrouble::NoRights, {"the grabber ended on its own, by exit status 0"}},
        {Exited(1), DeviceTrouble::None, {"the grabber ended on its own, by exit status 1"}},
        {Killed(SIGKILL), DeviceTrouble::None, {"the grabber ended on its own, by signal 9 (Killed)"}},
        {GrabberEnd(),
         DeviceTrouble::None,
         {"the grabber ended on its own, by an unknown way (it could not be waited for)"}},
    };
    for (const EndCase& c : cases) {
        // Compares whole vectors, so a missing, extra or reordered line fails too.
        EXPECT_EQ(Fsgrab::DescribeUnexpectedEnd(c.end, c.trouble), c.lines);
    }
}

}  // namespace
