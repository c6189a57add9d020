// The test's side of the recording stand-in for libvorblen_ffi.so (recording_ffi.cpp): opens the
// same file the code under test will open (dlopen hands both the same library) and reads and sets
// its controls.
#pragma once

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <dlfcn.h>

namespace vorblen::test {

class RecordingLibrary {
public:
    explicit RecordingLibrary(const std::string& path) : m_library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (!m_library) throw std::runtime_error(dlerror());
        m_calls = bind<const char* (*)()>("recording_calls");
        m_setContentHash = bind<void (*)(int32_t)>("recording_set_content_hash");
        m_setSyncResult = bind<void (*)(const uint8_t*, int32_t)>("recording_set_sync_result");
        m_lastArguments = bind<const uint8_t* (*)(int32_t*)>("recording_last_arguments");
        m_post = bind<bool (*)(int64_t, const uint8_t*, int32_t)>("recording_post");
    }
    RecordingLibrary(const RecordingLibrary&) = delete;
    RecordingLibrary& operator=(const RecordingLibrary&) = delete;
    // Never closed: the code under test holds the same library.

    // Every call so far, in order: "content_hash", "store_post_object(pointer)", "vec_u8_new(8)", ...
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream text(m_calls());
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }
    size_t count(const std::string& call) const {
        size_t n = 0;
        for (const auto& line : calls()) n += line == call ? 1 : 0;
        return n;
    }

    void setContentHash(int32_t hash) const { m_setContentHash(hash); }
    void setSyncResult(const std::string& message) const {
        m_setSyncResult(reinterpret_cast<const uint8_t*>(message.data()), static_cast<int32_t>(message.size()));
    }
    std::string lastArguments() const {
        int32_t length = 0;
        const uint8_t* data = m_lastArguments(&length);
        return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    }
    // Posts from a library thread through the stored post function; answers whether it was taken.
    bool post(int64_t port, const std::string& message) const {
        return m_post(port, reinterpret_cast<const uint8_t*>(message.data()), static_cast<int32_t>(message.size()));
    }

private:
    template <typename Function>
    Function bind(const char* name) {
        void* address = dlsym(m_library, name);
        if (!address) throw std::runtime_error(std::string("missing control ") + name);
        return reinterpret_cast<Function>(address);
    }

    void* m_library;
    const char* (*m_calls)() = nullptr;
    void (*m_setContentHash)(int32_t) = nullptr;
    void (*m_setSyncResult)(const uint8_t*, int32_t) = nullptr;
    const uint8_t* (*m_lastArguments)(int32_t*) = nullptr;
    bool (*m_post)(int64_t, const uint8_t*, int32_t) = nullptr;
};

}  // namespace vorblen::test
