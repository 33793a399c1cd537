/*
 * Reads and writes the environment block through libubootenv, loading it anew for each operation.
 * The typed getters take a variable's text from lookup() and pass it through a strict parser
 * before they touch the caller's bytes; the setters turn bytes into text and end in the session's
 * set(), which changes the loaded copy and then stores it. No value is cached between calls, so
 * the block and the lock around it are the only shared state. The script form opens no session: it
 * holds the same lock while a child process runs the tool.
 */
#include "bootEnv.h"

#include "qrdBytes.h"
#include "qrdRoot.h"

#include <libuboot.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// libubootenv is not re-entrant and rewrites the block on every store.
std::mutex envMutex;

// One load of the environment; closed and released on scope exit.
class envSession {
public:
    // Loads in three steps: context, configuration, block. A step that fails ends the load, and
    // the two flags record how far it came: the destructor undoes just that much, and get() and
    // set() work only after all three.
    envSession()
    {
        if (libuboot_initialize(&m_ctx, nullptr) < 0) {
            printf("bootEnv: cannot initialise libubootenv\n");
            m_ctx = nullptr;
            return;
        }
        std::string config = qrdPath(ENV_CONFIG_FILE);
        if (libuboot_read_config(m_ctx, config.c_str()) < 0) {
            printf("bootEnv: cannot read %s\n", config.c_str());
            return;
        }
        // Set before the open, so that the destructor also closes a context whose open failed.
        m_opened = true;
        if (libuboot_open(m_ctx) < 0) {
            printf("bootEnv: the environment of %s cannot be read (missing or bad CRC)\n", config.c_str());
            return;
        }
        m_valid = true;
    }

    // Close comes before exit, because exit releases the context that close works on.
    ~envSession()
    {
        if (m_opened)
            libuboot_close(m_ctx);
        if (m_ctx != nullptr)
            libuboot_exit(m_ctx);
    }

    // A copy would close and release the same context a second time.
    envSession(const envSession&) = delete;
    envSession& operator=(const envSession&) = delete;

    bool valid() const { return m_valid; }

    // The value, or an empty result with found = false.
    std::string get(const char* name, bool& found)
    {
        found = false;
        if (!m_valid)
            return std::string();
        // The library hands over an allocated string, which is copied and then freed here.
        char* value = libuboot_get_env(m_ctx, name);
        if (value == nullptr)
            return std::string();
        found = true;
        std::string text(value);
        free(value);
        return text;
    }

    // A null value removes the variable.
    int set(const char* name, const char* value)
    {
        if (!m_valid)
            return -1;
        int rc = libuboot_set_env(m_ctx, name, value);
        if (rc < 0) {
            printf("bootEnv: cannot set %s: %s\n", name, strerror(-rc));
            return -1;
        }
        // Setting changes only the copy in memory; without this store the new value would be lost
        // when the session ends.
        rc = libuboot_env_store(m_ctx);
        if (rc < 0) {
            printf("bootEnv: cannot store the environment after setting %s: %s\n", name, strerror(-rc));
            return -1;
        }
        return 0;
    }

private:
    uboot_ctx* m_ctx = nullptr;
    bool m_opened = false;
    bool m_valid = false;
};

// Takes envMutex itself, so a caller must not hold it: the mutex is not recursive. On a failed
// read `value` is overwritten with an empty string, which is why the getters pass a local string
// and not the caller's.
bool lookup(const char* name, std::string& value)
{
    if (name == nullptr || *name == '\0')
        return false;
    bool found = false;
    std::lock_guard<std::mutex> lock(envMutex);
    // Declared after the lock and so destroyed before it: the context is closed while the lock is
    // still held.
    envSession session;
    value = session.get(name, found);
    return found;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

int hexDigit(char c)
{
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Addresses, ports and MAC addresses are read more strictly than scanf's
// "%hhu", "%hu" and "%hhx" would: those take "300.1.1.1" as 44.1.1.1,
// "70000" as port 4464, "10.0.0.1x" as 10.0.0.1, "00:11:22:33:44:1234" as a
// last byte 0x34 and "00:11:22:33:44:55x" as 00:11:22:33:44:55, so that a
// corrupt variable would put the card or a stream on an address no one set
// or give the card a MAC address no one chose. Such a value reads as absent
// instead, and the refused text is printed (escaped: envPrintable).

// 1 to `maxDigits` decimal digits at *p, at most `maxValue`; advances p.
bool parseDecimal(const char*& p, unsigned maxDigits, unsigned long maxValue, unsigned long& value)
{
    value = 0;
    unsigned digits = 0;
    // The digit limit also rules out overflow, since callers ask for at most five digits.
    while (isDigit(*p) && digits < maxDigits) {
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        ++p;
        ++digits;
    }
    // A digit left over means the field was too long: "0001" with maxDigits 3 stops before the 1
    // and is refused, although its value would fit.
    return digits > 0 && !isDigit(*p) && value <= maxValue;
}

bool parseIpv4(const std::string& text, uint8_t* out)
{
    const char* p = text.c_str();
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        unsigned long field;
        if (!parseDecimal(p, 3, 255, field))
            return false;
        bytes[i] = static_cast<uint8_t>(field);
        // The dot is consumed only after the first three fields, so that after the fourth p stands
        // on whatever follows the address.
        if (i < 3 && *p++ != '.')
            return false;
    }
    if (*p != '\0')
        return false;
    // Copied only once the whole text has passed, so a bad fourth field leaves `out` as it was.
    memcpy(out, bytes, sizeof bytes);
    return true;
}

bool parsePort(const std::string& text, uint16_t& port)
{
    const char* p = text.c_str();
    unsigned long value;
    if (!parseDecimal(p, 5, 65535, value) || *p != '\0')
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// Six fields of one or two hex digits, all separated by `separator`.
bool parseMac(const std::string& text, char separator, uint8_t* out)
{
    const char* p = text.c_str();
    uint8_t bytes[6];
    for (int i = 0; i < 6; ++i) {
        int high = hexDigit(*p);
        if (high < 0)
            return false;
        ++p;
        // At the end of the text this reads the terminator, which is no hex digit, so a single
        // last digit is accepted: "0.1.2.3.4.5" gives 00 01 02 03 04 05.
        int low = hexDigit(*p);
        if (low >= 0) {
            bytes[i] = static_cast<uint8_t>(high << 4 | low);
            ++p;
        } else {
            bytes[i] = static_cast<uint8_t>(high);
        }
        if (i < 5 && *p++ != separator)
            return false;
    }
    if (*p != '\0')
        return false;
    memcpy(out, bytes, sizeof bytes);
    return true;
}

// The block holds "name=value" texts, so a "=" inside the name would move the point where the
// value starts.
bool validName(const char* name)
{
    return name != nullptr && *name != '\0' && strchr(name, '=') == nullptr;
}

} // namespace

std::string envPrintable(const std::string& value)
{
    std::string text;
    // The limit counts bytes of the value, not printed characters: 80 bytes that each need "\x1b"
    // style escapes give 320 characters, plus the dots.
    size_t shown = value.size() < ENV_PRINTED_MAX ? value.size() : ENV_PRINTED_MAX;
    for (size_t i = 0; i < shown; ++i) {
        // Unsigned, so that a byte such as 0xE9 prints as "\xe9"; a negative char would be widened
        // to "ffffffe9" and cut by the buffer.
        unsigned char c = static_cast<unsigned char>(value[i]);
        switch (c) {
        case '\\': text += "\\\\"; break;
        case '"': text += "\\\""; break;
        case '\n': text += "\\n"; break;
        case '\r': text += "\\r"; break;
        case '\t': text += "\\t"; break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                text += static_cast<char>(c);
            } else {
                char escape[5];
                snprintf(escape, sizeof escape, "\\x%02x", c);
                text += escape;
            }
        }
    }
    if (shown < value.size())
        text += "...";
    return text;
}

int envGet(const char* name, char* out, size_t size)
{
    std::string value;
    if (out == nullptr || size == 0 || !lookup(name, value))
        return -1;
    // One byte is kept for the terminator: size 10 takes at most 9 characters, and size 1 gives an
    // empty string.
    size_t count = value.size() < size - 1 ? value.size() : size - 1;
    memcpy(out, value.data(), count);
    out[count] = '\0';
    return 0;
}

int envGetString(const char* name, std::string& out)
{
    std::string value;
    if (!lookup(name, value))
        return -1;
    // Assigned only on success, because lookup() empties its own result when the variable is
    // absent.
    out = value;
    return 0;
}

int envGetPort(const char* name, uint8_t* out)
{
    std::string value;
    if (out == nullptr || !lookup(name, value))
        return 1;
    uint16_t port;
    if (!parsePort(value, port)) {
        printf("bootEnv: %s=\"%s\" is not a port, ignored\n", name, envPrintable(value).c_str());
        return 1;
    }
    putBe16(out, port);
    return 0;
}

int envGetIpv4(const char* name, uint8_t* out)
{
    std::string value;
    if (out == nullptr || !lookup(name, value))
        return -1;
    if (!parseIpv4(value, out)) {
        printf("bootEnv: %s=\"%s\" is not an IPv4 address, ignored\n", name, envPrintable(value).c_str());
        return -1;
    }
    return 0;
}

int envGetMac(const char* name, uint8_t* out)
{
    std::string value;
    if (out == nullptr || !lookup(name, value))
        return -1;
    // The order of the two tries does not matter: no text fits both separators, and a failed parse
    // leaves `out` untouched for the next.
    if (!parseMac(value, '.', out) && !parseMac(value, ':', out)) {
        printf("bootEnv: %s=\"%s\" is not a MAC address, ignored\n", name, envPrintable(value).c_str());
        return -1;
    }
    return 0;
}

int envSet(const char* name, const char* value)
{
    // A null value is refused here because the session would take it as a request to remove the
    // variable.
    if (!validName(name) || value == nullptr) {
        printf("bootEnv: refused to set a variable named \"%s\"\n", name != nullptr ? name : "");
        return -1;
    }
    std::lock_guard<std::mutex> lock(envMutex);
    envSession session;
    return session.set(name, value);
}

int envUnset(const char* name)
{
    if (!validName(name)) {
        printf("bootEnv: refused to remove a variable named \"%s\"\n", name != nullptr ? name : "");
        return -1;
    }
    std::lock_guard<std::mutex> lock(envMutex);
    envSession session;
    // The null value is what makes the session remove the variable.
    return session.set(name, nullptr);
}

int envSetPort(const char* name, const uint8_t* port)
{
    if (port == nullptr)
        return -1;
    // The longest port, "65535", needs six bytes with its terminator.
    char text[8];
    snprintf(text, sizeof text, "%hu", getBe16(port));
    return envSet(name, text);
}

int envSetIpv4(const char* name, const uint8_t* address)
{
    if (address == nullptr)
        return -1;
    char text[16];
    snprintf(text, sizeof text, "%hhu.%hhu.%hhu.%hhu", address[0], address[1], address[2], address[3]);
    return envSet(name, text);
}

// Reads and writes in one session under one lock, so the value cannot change within this process
// between finding its separator and replacing it. That is also why it calls session.set()
// directly: envSet() would try to take the lock again.
int envSetMac(const char* name, const uint8_t* mac)
{
    if (!validName(name) || mac == nullptr)
        return -1;
    std::lock_guard<std::mutex> lock(envMutex);
    envSession session;
    bool found = false;
    std::string current = session.get(name, found);
    // Only the form of the current value matters; its parsed bytes are thrown away.
    uint8_t scratch[6];
    char separator;
    if (found && parseMac(current, '.', scratch))
        separator = '.';
    else if (found && parseMac(current, ':', scratch))
        separator = ':';
    else {
        printf("bootEnv: %s is %s, MAC address not written\n", name,
               found ? "in an unknown form" : "absent");
        return -1;
    }
    // Six pairs, five separators and the terminator: 12 + 5 + 1.
    char text[18];
    snprintf(text, sizeof text, "%02hhx%c%02hhx%c%02hhx%c%02hhx%c%02hhx%c%02hhx", mac[0], separator, mac[1],
             separator, mac[2], separator, mac[3], separator, mac[4], separator, mac[5]);
    return session.set(name, text);
}

size_t envDumpList(const char* const* names, size_t count, char* buffer, size_t size)
{
    if (buffer == nullptr || (names == nullptr && count != 0))
        return 0;
    std::lock_guard<std::mutex> lock(envMutex);
    envSession session;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        bool found = false;
        // An absent name still gets its line, as get() returns an empty string; `found` is not
        // looked at.
        std::string line = std::string(names[i]) + "=" + session.get(names[i], found) + "\n";
        // `total` never exceeds `size`, so the subtraction cannot wrap. The first line that does
        // not fit ends the dump, even if a later, shorter one would fit.
        if (line.size() > size - total)
            break;
        memcpy(buffer + total, line.data(), line.size());
        total += line.size();
    }
    return total;
}

size_t envDump(char* buffer, size_t size)
{
    // Which variables the frame's environment backup should carry is not
    // settled; until it is, the dump list is empty and so is the backup.
    return envDumpList(nullptr, 0, buffer, size);
}

int envSetFromScript(const char* scriptPath)
{
    if (scriptPath == nullptr || *scriptPath == '\0')
        return -1;
    // Everything the child needs is prepared before fork().
    std::string config = qrdPath(ENV_CONFIG_FILE);
    std::string script = qrdPath(scriptPath);
    // The tool quietly does nothing with a script it cannot read.
    if (access(script.c_str(), R_OK) != 0) {
        printf("bootEnv: cannot read the script %s: %s\n", script.c_str(), strerror(errno));
        return -1;
    }
    // Held until the child has ended, so that no session of this process loads or stores the block
    // while the tool rewrites it.
    std::lock_guard<std::mutex> lock(envMutex);
    pid_t child = fork();
    if (child < 0) {
        printf("bootEnv: cannot start %s: %s\n", ENV_SET_TOOL, strerror(errno));
        return -1;
    }
    if (child == 0) {
        // The arguments reach the tool as they are, with no shell to expand them; the tool itself
        // is looked up in PATH.
        execlp(ENV_SET_TOOL, ENV_SET_TOOL, "-c", config.c_str(), "-s", script.c_str(), static_cast<char*>(nullptr));
        // Reached only when the tool could not be started. _exit() skips the exit handlers and
        // buffered output inherited from the parent, and 127 makes the parent report a failure.
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait; giving up then would release the lock with the tool still
    // running and leave the child unreaped.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            printf("bootEnv: lost %s: %s\n", ENV_SET_TOOL, strerror(errno));
            return -1;
        }
    }
    // A tool ended by a signal counts as failed too. The raw wait status is printed: exit code 1
    // shows as 0x100.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        printf("bootEnv: %s -s %s failed (status 0x%x)\n", ENV_SET_TOOL, script.c_str(), status);
        return -1;
    }
    return 0;
}
