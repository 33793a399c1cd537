#pragma once
// The library's log4cxx output, every "Veltora" category at every level,
// written to a file of the test's own as "<level>|<category>|<message>"
// lines. Configures log4cxx for the whole process: one per test program run.

#include "Logger4CXX.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class LibraryLogFile {
public:
    LibraryLogFile()
    {
        char pattern[] = "/tmp/qrd-library-log-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            std::abort();
        m_dir = pattern;
        const std::string config = m_dir + "/log4cxx.properties";
        std::ofstream(config) << "log4j.rootLogger=OFF\n"
                                 "log4j.logger.Veltora=ALL, out\n"
                                 "log4j.appender.out=org.apache.log4j.FileAppender\n"
                                 "log4j.appender.out.File="
                              << m_dir << "/streaming.log\n"
                              << "log4j.appender.out.layout=org.apache.log4j.PatternLayout\n"
                                 "log4j.appender.out.layout.ConversionPattern=%p|%c|%m%n\n";
        Veltora::Logger4CXX::configure(config.c_str());
    }
    ~LibraryLogFile()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    // Everything written so far.
    std::string text() const
    {
        std::ifstream in(m_dir + "/streaming.log");
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    std::string m_dir;
};
