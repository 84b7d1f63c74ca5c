// Starts the installed grabber, stops it and reaps it. Exit 0 when the
// grabber was reaped after exiting; it prints how the grabber ended.

#include <cstdio>

#include "GrabberClient.h"

int main() {
    KivFileEvent::GrabberClient client;
    if (!client.Start(GRABBER)) {
        perror("cannot start " GRABBER);
        return 1;
    }
    client.Quit();
    FSGrabMsg msg;
    while (client.WaitForMessage(msg, 5000) == KivFileEvent::MessageWait::Message) {
    }
    KivFileEvent::GrabberEnd end = client.Finish();
    printf("grabber %s ended with exit status %d\n", GRABBER, end.exitStatus);
    return end.reaped && end.exited ? 0 : 1;
}
