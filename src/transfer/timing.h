#pragma once
// Every time limit of the transfer engine, in one place. The defaults are the
// protocol's values; tests shorten them.
#include <chrono>

namespace vestrel::transfer {

using namespace std::chrono_literals;

struct Timing {
    // Server
    std::chrono::milliseconds FirstMessage = 10s;     // first frame on any accepted connection
    std::chrono::milliseconds AcceptRetryPause = 100ms;
    // Receiving
    std::chrono::milliseconds NextHeader = 30s;     // next type-3 frame on a data connection
    std::chrono::milliseconds ChunkBytes = 120s;    // raw bytes of one chunk, from its start
    std::chrono::milliseconds CompleteMessage = 30s;  // type 4 after the last chunk
    // Sending
    std::chrono::milliseconds RequestAnswer = 60s;   // answer to type 1
    std::chrono::milliseconds CompleteAnswer = 30s;  // writing type 4 and reading its answer
    std::chrono::milliseconds RouteConnect = 500ms;  // a worker's test of each target address
    std::chrono::milliseconds ProbeRouteConnect = 3s;  // the sender's reachability test
    // Progress records of busy transfers are sent at most this often.
    std::chrono::milliseconds ProgressInterval = 200ms;
};

}  // namespace vestrel::transfer
