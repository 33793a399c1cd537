/*
 * Creates POSIX threads with a chosen stack size, detach state and name. For a named thread,
 * threadStart puts the body, its argument and the shortened name in a heap block and starts
 * threadTrampoline, which names its own thread and then calls the body. Without a name the body is
 * started directly. threadShortName does the shortening and can also be used alone.
 */
#include "threadStart.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What the new thread needs before it runs its body; freed by the thread.
struct threadLaunch {
    void* (*body)(void*);
    void* argument;
    char name[THREAD_NAME_MAX + 1];
};

void* threadTrampoline(void* raw)
{
    // Copied to the stack and freed first, because the body may run for the life of the program.
    threadLaunch launch = *static_cast<threadLaunch*>(raw);
    free(raw);
    pthread_setname_np(pthread_self(), launch.name);
    return launch.body(launch.argument);
}

// A run of capitals stays one word, as does a run of digits: "MG1" splits into "MG" and "1".
bool startsWord(const char* name, size_t i)
{
    if (i == 0)
        return true;
    unsigned char c = static_cast<unsigned char>(name[i]);
    unsigned char before = static_cast<unsigned char>(name[i - 1]);
    if (isupper(c) && !isupper(before))
        return true;
    return isdigit(c) && !isdigit(before);
}

} // namespace

void threadShortName(const char* name, char out[THREAD_NAME_MAX + 1])
{
    std::vector<std::string> words;
    for (size_t i = 0; name != nullptr && name[i] != '\0'; ++i) {
        if (!isalnum(static_cast<unsigned char>(name[i]))) {
            words.emplace_back(1, name[i]); // separators are words of their own, kept whole
            // The empty word makes the next character start afresh instead of joining the
            // separator; the emptiness check below keeps it from being added twice.
            words.emplace_back();
            continue;
        }
        if (words.empty() || (startsWord(name, i) && !words.back().empty()))
            words.emplace_back();
        words.back() += name[i];
    }
    size_t length = 0;
    for (const std::string& word : words)
        length += word.size();
    // The first of equally long words loses a letter, so they shrink in turn:
    // "platformCodecMonitor" (8+5+7) becomes "platfCodecMonit" (5+5+5).
    while (length > THREAD_NAME_MAX) {
        size_t longest = 0;
        for (size_t i = 1; i < words.size(); ++i)
            if (words[i].size() > words[longest].size())
                longest = i;
        words[longest].pop_back();
        --length;
    }
    std::string shortened;
    for (const std::string& word : words)
        shortened += word;
    strncpy(out, shortened.c_str(), THREAD_NAME_MAX);
    out[THREAD_NAME_MAX] = '\0';
}

int threadStart(pthread_t* thread, size_t stackSize, threadKind kind, void* (*body)(void*), void* argument,
                const char* name)
{
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0)
        return rc;
    if (stackSize != 0)
        pthread_attr_setstacksize(&attr, stackSize);
    if (kind == threadDetached)
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (name == nullptr) {
        rc = pthread_create(thread, &attr, body, argument);
    } else {
        threadLaunch* launch = static_cast<threadLaunch*>(malloc(sizeof(threadLaunch)));
        if (launch == nullptr) {
            rc = ENOMEM;
        } else {
            launch->body = body;
            launch->argument = argument;
            threadShortName(name, launch->name);
            // From here a started thread owns `launch` and frees it; only a failed create leaves
            // it to this function.
            rc = pthread_create(thread, &attr, threadTrampoline, launch);
            if (rc != 0)
                free(launch);
        }
    }
    pthread_attr_destroy(&attr);
    return rc;
}
