// Small file trees for the folder tools, the excerpts and the host's library: text files, sparse
// files of a given length, FIFOs and links. Header-only; each helper fails the test (ADD_FAILURE)
// when the file system refuses.
#pragma once

#include <QString>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorblen::test {

inline QString qtPathOf(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

inline void writeTextFile(const std::filesystem::path& path, const std::string& text) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

inline void writeTextFile(const std::filesystem::path& path, const QString& text) {
    writeTextFile(path, text.toStdString());
}

// A file of `size` bytes that holds no data blocks.
inline void writeSparseFile(const std::filesystem::path& path, std::uintmax_t size) {
    writeTextFile(path, std::string());
    std::error_code error;
    std::filesystem::resize_file(path, size, error);
    if (error) ADD_FAILURE() << "cannot size " << path << ": " << error.message();
}

inline void makeFifo(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "cannot make the FIFO " << path;
}

inline void makeLink(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code error;
    std::filesystem::create_directories(link.parent_path(), error);
    std::filesystem::create_symlink(target, link, error);
    if (error) ADD_FAILURE() << "cannot link " << link << ": " << error.message();
}

// A one-page PDF that shows `text` (ASCII, no parentheses) in Helvetica, with a correct
// cross-reference table; `padding` bytes of comment after the header make it as large as needed.
inline std::string minimalPdf(const std::string& text, std::size_t padding = 0) {
    const std::string content = "BT /F1 24 Tf 72 700 Td (" + text + ") Tj ET";
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    if (padding > 0) pdf += "%" + std::string(padding, 'x') + "\n";
    std::string xref = "xref\n0 6\n0000000000 65535 f \n";
    int number = 0;
    for (const std::string& object : objects) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
        xref += entry;
        pdf += std::to_string(++number) + " 0 obj\n" + object + "\nendobj\n";
    }
    const std::size_t start = pdf.size();
    pdf += xref + "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(start) + "\n%%EOF\n";
    return pdf;
}

}  // namespace vorblen::test
