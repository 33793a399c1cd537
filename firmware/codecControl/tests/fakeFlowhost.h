/*
 * A test starts the fake, changes its answers by rewriting the script file and judges the traffic
 * by reading the log back; these two files are all the sides exchange besides the connection
 * itself. Each query parses the whole log anew into request records, and the line lists and waits
 * are built on that. An index into the log, such as the request count noted before an action,
 * limits a later search to what followed it. Such an index holds until the next start, which
 * deletes the log.
 */
#pragma once
// The scripted fake streaming service (sim/fakeflowhost) run by a test: a
// python3 process on 127.0.0.1:8888 (the test runs in a network namespace of
// its own), its request log and its script file in the test's directory.

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// One request of the log. line() gives the form the tests compare, such as "PUT /server
// state=start"; without a body the trailing space is dropped too.
struct FakeRequest {
    std::string method;
    std::string path;
    std::string body;
    double t = 0;
    std::string line() const { return method + " " + path + (body.empty() ? "" : " " + body); }
};

class FakeFlowhost {
public:
    explicit FakeFlowhost(const std::string& directory) : m_log(directory + "/requests.log"),
                                                           m_script(directory + "/script.json")
    {
        // An empty script must be in place before start(), as its path goes on the command line.
        script("{}");
    }
    ~FakeFlowhost() { stop(); }

    void start()
    {
        // Indexes count from this start, so an earlier run's log must go first. m_pid holds one
        // child: call stop() before starting again.
        std::remove(m_log.c_str());
        std::string program = std::string(QRD_SOURCE_DIR) + "/sim/fakeflowhost/fakeflowhost.py";
        m_pid = fork();
        if (m_pid == 0) {
            execlp("python3", "python3", program.c_str(), "--log", m_log.c_str(), "--script", m_script.c_str(),
                   static_cast<char*>(nullptr));
            // Reached only if python3 could not be executed. _exit keeps the forked copy of the
            // test from running its exit handlers or flushing its buffers.
            _exit(127);
        }
        // Waits about 10 s at most (1000 tries, 10 ms apart) and returns either way.
        for (int i = 0; i < 1000 && !listening(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    void stop()
    {
        // Also keeps kill() from getting -1, which would signal every process the test may signal.
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        // Once the child is reaped, its listening socket is closed too.
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    static bool listening()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in service{};
        service.sin_family = AF_INET;
        service.sin_port = htons(8888);
        inet_pton(AF_INET, "127.0.0.1", &service.sin_addr);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&service), sizeof service) == 0;
        close(fd);
        return ok;
    }

    // Replaces the script (JSON) atomically.
    void script(const std::string& json)
    {
        std::string temporary = m_script + ".new";
        // The temporary stream closes at the end of this statement, so the text is complete before
        // the rename.
        std::ofstream(temporary) << json;
        std::rename(temporary.c_str(), m_script.c_str());
    }

    std::vector<FakeRequest> requests() const
    {
        std::vector<FakeRequest> all;
        std::ifstream log(m_log);
        std::string line;
        while (std::getline(log, line)) {
            FakeRequest request;
            request.method = field(line, "method");
            request.path = field(line, "path");
            request.body = field(line, "body");
            request.t = std::atof(field(line, "t", false).c_str());
            all.push_back(request);
        }
        return all;
    }

    std::vector<std::string> lines(size_t from = 0) const
    {
        std::vector<std::string> out;
        std::vector<FakeRequest> all = requests();
        for (size_t i = from; i < all.size(); i++)
            out.push_back(all[i].line());
        return out;
    }

    // Lines without the protocol version checks.
    std::vector<std::string> calls(size_t from = 0) const
    {
        std::vector<std::string> out;
        for (const std::string& line : lines(from))
            if (line != "GET /server/protocolVersion")
                out.push_back(line);
        return out;
    }

    // The condition gets the whole log each time, old requests included.
    bool waitFor(const std::function<bool(const std::vector<FakeRequest>&)>& condition, int seconds = 20) const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition(requests()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Waits until a request line equal to `line` appears at or after index `from`.
    bool waitForLine(const std::string& line, size_t from = 0, int seconds = 20) const
    {
        return waitFor(
            [&](const std::vector<FakeRequest>& all) {
                for (size_t i = from; i < all.size(); i++)
                    if (all[i].line() == line)
                        return true;
                return false;
            },
            seconds);
    }

private:
    // The value of a key in one JSON line of the fake's log.
    static std::string field(const std::string& line, const std::string& key, bool text = true)
    {
        // Quotes inside a JSON string are escaped, so a body that quotes a key cannot match this
        // marker.
        std::string marker = "\"" + key + "\": ";
        size_t at = line.find(marker);
        if (at == std::string::npos)
            return "";
        at += marker.size();
        if (!text)
            return line.substr(at, line.find_first_of(",}", at) - at);
        std::string value;
        for (size_t i = at + 1; i < line.size() && line[i] != '"'; i++) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                char escaped = line[++i];
                if (escaped == 'u' && i + 4 < line.size()) {
                    value += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
                    i += 4;
                } else {
                    value += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped == 'r' ? '\r' : escaped;
                }
            } else {
                value += line[i];
            }
        }
        return value;
    }

    std::string m_log;
    std::string m_script;
    pid_t m_pid = -1;
};
