// Loopback ports for tests.
#pragma once

namespace tavix::testsupport {

// A loopback port that was just bound and released, so nobody listens there: a
// connection to it is refused. A failure fails the test and gives 0.
int UnusedPort();

}  // namespace tavix::testsupport
