// The one error type thrown inside the native library: an area ("key", "open", "dht", ...)
// and a detail that may be empty. The bridge flattens it to "area:detail" at the table; the
// application matches on the area, so areas are fixed words and details are for people.
#pragma once

#include <exception>
#include <string>

namespace vorblen::net {

class NetError : public std::exception {
public:
    explicit NetError(std::string area, std::string detail = {});

    const std::string& area() const noexcept { return area_; }
    const std::string& detail() const noexcept { return detail_; }
    // "area:detail", the text the application receives.
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string area_;
    std::string detail_;
    std::string text_;
};

}  // namespace vorblen::net
