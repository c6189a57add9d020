// libFuzzer harness for the GGUF header reader (scripts/fuzz). A crashing input goes into
// fuzz_seeds/gguf_header/, which app_models_test replays in every build.
#include "app/models/header_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorblen::fuzz::ggufHeaderOnce(data, size);
    return 0;
}
