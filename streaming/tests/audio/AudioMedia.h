#pragma once
// The ffmpeg-made media fixtures and ffprobe's reading of them, and the
// exact heap copies the audio tests hand to the parsers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace audiomedia {

// Runs a shell command; its standard output. Throws when it fails.
inline std::string run(const std::string& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run: " + command);
    std::string out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, got);
    if (pclose(pipe) != 0)
        throw std::runtime_error("failed: " + command);
    return out;
}

// The fixture directory, the fixtures made on first use.
inline const std::string& directory()
{
    static const std::string dir = [] {
        std::string out = run(std::string(QRD_SOURCE_DIR) + "/tests/media/make-fixtures.sh " + QRD_BINARY_DIR +
                              "/media");
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }();
    return dir;
}

// The first `length` bytes in a heap block of exactly that size:
// AddressSanitizer sees any read past them.
inline std::unique_ptr<uint8_t[]> exactCopy(const std::vector<uint8_t>& bytes, size_t length)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length]);
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length), copy.get());
    return copy;
}

inline std::unique_ptr<uint8_t[]> exactCopy(const std::vector<uint8_t>& bytes)
{
    return exactCopy(bytes, bytes.size());
}

inline std::string path(const std::string& name)
{
    return directory() + "/" + name;
}

inline std::vector<uint8_t> readFile(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One "key=value|key=value" line of ffprobe's compact output.
inline std::map<std::string, std::string> fields(const std::string& line)
{
    std::map<std::string, std::string> out;
    size_t start = 0;
    while (start < line.size()) {
        size_t end = line.find('|', start);
        if (end == std::string::npos)
            end = line.size();
        const std::string item = line.substr(start, end - start);
        const size_t equals = item.find('=');
        if (equals != std::string::npos)
            out[item.substr(0, equals)] = item.substr(equals + 1);
        start = end + 1;
    }
    return out;
}

// ffprobe's entries of the first audio stream ("stream=..." or "packet=..."),
// one map per stream or packet.
inline std::vector<std::map<std::string, std::string>> probe(const std::string& file, const std::string& entries)
{
    const std::string out = run("ffprobe -v error -select_streams a:0 -show_entries " + entries +
                                " -of compact=p=0 '" + file + "'");
    std::vector<std::map<std::string, std::string>> rows;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        if (end > start)
            rows.push_back(fields(out.substr(start, end - start)));
        start = end + 1;
    }
    return rows;
}

} // namespace audiomedia
