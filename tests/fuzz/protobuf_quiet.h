#pragma once

// The protocol-buffer runtime logs one line for every string field that is not valid UTF-8;
// mutated messages are full of them, and the line would drown libFuzzer's own output.

#include <google/protobuf/stubs/logging.h>

namespace fuzzing {

inline void silence_protobuf_log() { google::protobuf::SetLogHandler(nullptr); }

}  // namespace fuzzing
