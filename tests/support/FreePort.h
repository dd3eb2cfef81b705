#pragma once

// A TCP port no one listens on right now, outside the range the system
// picks ephemeral ports from, so that no other process is given it
// meanwhile: for a server a test starts (ours, Redis, a proxy). Throws
// std::runtime_error when none is found.
unsigned short FreeTcpPort();
