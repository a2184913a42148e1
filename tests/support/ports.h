// Loopback ports for tests.
#pragma once

namespace tavix::testsupport {

// A loopback port that was just bound and released, so nobody listens there: a
// connection to it is refused. A failure fails the test and gives 0.
int UnusedPort();

// A socket listening on a loopback port, its number stored in `port`; -1 (and the
// descriptor closed) on failure.
int ListenLoopback(int& port, int backlog = 16);

// This process's own IPv4 socket listening on `port`, or -1: for a test that breaks a
// listener the code under test holds.
int ListenerOnPort(int port);

}  // namespace tavix::testsupport
