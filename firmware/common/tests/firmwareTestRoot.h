#pragma once
// A private card file system for one firmware test: QRD_ROOT points at a
// fresh temporary directory holding var/run and, when given, the
// configuration file. Removed when the test ends.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class FirmwareTestRoot {
public:
    explicit FirmwareTestRoot(const std::string& configuration = "")
    {
        char pattern[] = "/tmp/qrd-firmware-test-XXXXXX";
        m_path = mkdtemp(pattern);
        std::filesystem::create_directories(m_path + "/var/run");
        std::filesystem::create_directories(m_path + "/usr/local/zq4/firmware");
        if (!configuration.empty())
            std::ofstream(m_path + "/usr/local/zq4/firmware/configuration.xml") << configuration;
        setenv("QRD_ROOT", m_path.c_str(), 1);
    }
    ~FirmwareTestRoot()
    {
        unsetenv("QRD_ROOT");
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};
