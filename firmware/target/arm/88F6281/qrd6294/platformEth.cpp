/*
 * Watches the network interfaces and applies the link mode, addresses and routes asked of them.
 * The setters only store a request and set its bits; a monitor thread does the ioctl work in
 * monitorPass, which reads the link, tells the listener about changes, applies the request and
 * updates the status that ethGetStatus copies out. ethInit starts that thread, but it waits on a
 * semaphore until ethNetlinkRun has bound its socket. ethStop wakes whatever is waiting, joins the
 * thread and only then closes the descriptors it used.
 */
#include "platformEth.h"

#include "common/serviceSleep.h"
#include "common/threadStart.h"
#include "qrdTime.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <mutex>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// The pause is taken per interface: with one name in ETH_INTERFACE_NAMES a round takes about this
// long, and a second name would double it.
#define ETH_PASS_MS 1000u          // pause before each interface's pass
#define ETH_NETLINK_BUFFER 4096
#define ETH_NETLINK_GROUPS (RTMGRP_LINK | RTMGRP_IPV4_IFADDR)
#define ETH_NETLINK_POLL_MS 200      // without a state eventfd: how often the state is looked at
#define ETH_LINK_MODE_BITS 0x1C803Fu // the advertised modes a link mode replaces
#define ETH_MONITOR_STACK 1048576u

namespace {

const char* const ETH_INTERFACE_NAMES[] = {"wan"};
const unsigned ETH_INTERFACE_COUNT = sizeof ETH_INTERFACE_NAMES / sizeof ETH_INTERFACE_NAMES[0];

struct linkMode {
    uint8_t autoneg;
    uint16_t speed;
    uint8_t duplex;
    uint32_t advertised; // 0x01 10 half, 0x02 10 full, 0x04 100 half, 0x08 100 full
};
// Indexed by the ethcfg argument of ethSetLinkMode, so the order is part of the interface. Entry 0
// negotiates but advertises 100 full only; it is also the fallback in monitorPass.
const linkMode LINK_MODES[ETH_LINK_MODES] = {
    {1, 100, 1, 0x08}, {0, 100, 1, 0x08}, {0, 100, 0, 0x04}, {0, 10, 1, 0x02}, {0, 10, 0, 0x01},
};

// What the card asks of one interface (under requestLock).
struct ethRequest {
    // ETH_REQUEST_* bits still to be applied. The values below stay after their bit is cleared, as
    // ethSetAddress compares new values with them.
    uint32_t flags;
    uint8_t address[4];
    uint8_t netmask[4];
    uint8_t gateway[4];
    uint16_t speed;
    uint8_t duplex;
    uint8_t autoneg;
    uint32_t reported; // request bits whose failure was logged since they were last asked for
};

struct ethInterface {
    char name[ETH_INTERFACE_NAME_SIZE];
    // The status and the request have separate locks, so a setter does not wait for a status
    // reader. Where both are held, statusLock is taken first; the opposite order elsewhere could
    // deadlock.
    std::mutex statusLock;
    ethLinkStatus_t status;
    std::mutex requestLock;
    ethRequest request;
};

ethInterface ethInterfaces[ETH_INTERFACE_COUNT];

// The monitor: its thread, its sockets and how it is woken and stopped.
struct ethMonitor {
    service_t* service = nullptr;
    // Opened by the monitor thread and closed by ethStop after the join, so the ioctl helpers are
    // usable only on that thread.
    int ioctlFd = -1;
    std::atomic<int> netlinkFd{-1};
    // Wakes the netlink loop: a change of the service's state or the stop.
    // Made once and kept open, as the service record refers to it.
    int stateEventFd = -1;
    // Posted when the netlink socket is bound, when a pause ends and on a stop. It may be used
    // only while wakeReady is true.
    sem_t wake;
    bool wakeReady = false;
    // Set by ethStop and also when the netlink loop ends by itself; ethInit clears it.
    std::atomic<bool> stop{false};
    pthread_t thread{};
    bool threadStarted = false;
    serviceSleeper_t sleeper;
};
ethMonitor monitor;

std::mutex listenerLock;
ethListener_t ethListener = nullptr;

// Gives null for a null or unknown name, which the public functions turn into a return value of 1.
ethInterface* findInterface(const char* name)
{
    if (name == nullptr)
        return nullptr;
    for (unsigned i = 0; i < ETH_INTERFACE_COUNT; i++)
        if (strncmp(ethInterfaces[i].name, name, ETH_INTERFACE_NAME_SIZE) == 0)
            return &ethInterfaces[i];
    return nullptr;
}

// Also drops pending requests and forgets the stored addresses. ethInit calls it, so settings have
// to be asked for after ethInit.
void resetInterfaces()
{
    for (unsigned i = 0; i < ETH_INTERFACE_COUNT; i++) {
        ethInterface& eth = ethInterfaces[i];
        snprintf(eth.name, sizeof eth.name, "%s", ETH_INTERFACE_NAMES[i]);
        {
            std::lock_guard<std::mutex> guard(eth.statusLock);
            memset(&eth.status, 0, sizeof eth.status);
            eth.status.index = i;
        }
        std::lock_guard<std::mutex> guard(eth.requestLock);
        memset(&eth.request, 0, sizeof eth.request);
    }
}

// Interfaces are named before the first call, whatever calls first.
struct ethNamer {
    ethNamer() { resetInterfaces(); }
} ethNamed;

int interfaceIoctl(const char* name, unsigned long request, ifreq* ifr)
{
    memset(ifr->ifr_name, 0, sizeof ifr->ifr_name);
    snprintf(ifr->ifr_name, sizeof ifr->ifr_name, "%s", name);
    return ioctl(monitor.ioctlFd, request, ifr);
}

// Returns the plain ioctl result, so a caller that wants the reason must read errno right away.
// The result is written into the command structure itself.
int ethtool(const char* name, void* command)
{
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_data = static_cast<char*>(command);
    return interfaceIoctl(name, SIOCETHTOOL, &ifr);
}

sockaddr_in inetAddress(const uint8_t bytes[4])
{
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    memcpy(&address.sin_addr, bytes, 4);
    return address;
}

// Up to ETH_IOCTL_TRIES times; 0, or the last errno. `done` errors count as
// success (a route that exists already, or is gone already).
int retried(const char* name, unsigned long request, void* argument, int done = 0)
{
    // The attempts follow each other without a pause, and the error of the last one is returned.
    // With a name the argument must be an ifreq, as the name is written into it; without one it
    // goes to the ioctl unchanged.
    int error = 0;
    for (int attempt = 0; attempt < ETH_IOCTL_TRIES; attempt++) {
        int rc = name != nullptr ? interfaceIoctl(name, request, static_cast<ifreq*>(argument))
                                 : ioctl(monitor.ioctlFd, request, argument);
        if (rc == 0 || (done != 0 && errno == done))
            return 0;
        error = errno;
    }
    return error;
}

// Serves the address and the netmask alike, because both lie in the same union of ifreq and only
// the request code differs.
int setAddress(const char* name, unsigned long request, const uint8_t bytes[4])
{
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    sockaddr_in address = inetAddress(bytes);
    memcpy(&ifr.ifr_addr, &address, sizeof address);
    return retried(name, request, &ifr);
}

// A route on the interface: destination/mask, through `gateway` when given.
int route(const char* name, unsigned long request, const uint8_t destination[4], const uint8_t mask[4],
          const uint8_t* gateway, int done)
{
    rtentry entry;
    memset(&entry, 0, sizeof entry);
    sockaddr_in dst = inetAddress(destination), genmask = inetAddress(mask);
    memcpy(&entry.rt_dst, &dst, sizeof dst);
    memcpy(&entry.rt_genmask, &genmask, sizeof genmask);
    entry.rt_flags = RTF_UP;
    if (gateway != nullptr) {
        sockaddr_in via = inetAddress(gateway);
        memcpy(&entry.rt_gateway, &via, sizeof via);
        entry.rt_flags |= RTF_GATEWAY;
    }
    // rt_dev is a non-const pointer, so the name is copied. The copy has to live until the ioctl
    // has returned, which it does, as retried is called within this function.
    char device[ETH_INTERFACE_NAME_SIZE];
    snprintf(device, sizeof device, "%s", name);
    entry.rt_dev = device;
    return retried(nullptr, request, &entry, done);
}

// Logs a failed step once per request; a step given up for good is dropped
// from the request, any other stays for the next pass.
void failed(ethInterface& eth, uint32_t bit, const char* what, int error, uint32_t* keep)
{
    // These two errors mean that the driver lacks the operation or the interface does not exist,
    // so repeating the step on the next pass is pointless.
    bool permanent = error == EOPNOTSUPP || error == ENODEV;
    bool first;
    {
        std::lock_guard<std::mutex> guard(eth.requestLock);
        // Test and set happen under one lock. The bit is cleared when the step succeeds or is
        // asked for again, so the next failure after that is logged anew.
        first = !(eth.request.reported & bit);
        eth.request.reported |= bit;
    }
    if (first)
        printf("Ethernet: %s of %s failed: %s; %s\n", what, eth.name, strerror(error),
               permanent ? "not tried again until it is asked for again" : "tried again on every pass");
    if (!permanent)
        *keep |= bit;
}

// The pointer is copied under the lock but called outside it, so a listener may itself call
// ethRegisterListener without blocking. The status belongs to the caller's stack and is valid only
// during the call.
void notifyListener(const ethLinkStatus_t& status, uint32_t changes)
{
    ethListener_t listener;
    {
        std::lock_guard<std::mutex> guard(listenerLock);
        listener = ethListener;
    }
    if (listener != nullptr)
        listener(&status, sizeof status, changes);
}

// One pass over one interface: read the link, report changes, apply what
// is requested.
void monitorPass(ethInterface& eth)
{
    const char* name = eth.name;
    ethtool_value link;
    memset(&link, 0, sizeof link);
    link.cmd = ETHTOOL_GLINK;
    bool linkRead = ethtool(name, &link) == 0;
    ethtool_cmd settings;
    memset(&settings, 0, sizeof settings);
    settings.cmd = ETHTOOL_GSET;
    bool settingsRead = ethtool(name, &settings) == 0;

    uint32_t changes = 0;
    ethLinkStatus_t copy;
    {
        // A read that failed leaves the old values and reports no change. After a reset the fields
        // are zero, so a link that is up at 100 counts as a change of link and speed on the first
        // pass.
        std::lock_guard<std::mutex> guard(eth.statusLock);
        ethLinkStatus_t& status = eth.status;
        if (linkRead && status.link != (link.data ? 1 : 0)) {
            status.link = link.data ? 1 : 0;
            changes |= ETH_CHANGE_LINK;
        }
        if (settingsRead) {
            uint32_t speed = ethtool_cmd_speed(&settings);
            if (speed != status.speed) {
                status.speed = speed;
                changes |= ETH_CHANGE_SPEED;
            }
            if (settings.duplex != status.duplex) {
                status.duplex = settings.duplex;
                changes |= ETH_CHANGE_DUPLEX;
            }
            if (settings.autoneg != status.autoneg) {
                status.autoneg = settings.autoneg;
                changes |= ETH_CHANGE_AUTONEG;
            }
        }
        // Keeps the last set of changes until another one occurs; a quiet pass does not clear it.
        if (changes != 0)
            status.changeFlags = changes;
        copy = status;
    }
    if (changes != 0)
        notifyListener(copy, changes);

    // Take the request; whatever fails is put back for the next pass.
    ethRequest request;
    {
        std::lock_guard<std::mutex> guard(eth.requestLock);
        request = eth.request;
        // The bits are cleared when the request is taken, so a setter that runs during this pass
        // sets them afresh and is served next time. The link mode stays queued while the settings
        // cannot be read, because the new ones are built from them.
        eth.request.flags &= settingsRead ? 0u : ETH_REQUEST_LINK_MODE;
    }
    uint32_t keep = 0;
    uint32_t applied = 0;
    bool restart = false;
    // The end of one requested step: applied, or failed (kept or given up).
    auto outcome = [&](uint32_t bit, const char* what, int error) {
        if (error != 0) {
            failed(eth, bit, what, error, &keep);
            return false;
        }
        applied |= bit;
        return true;
    };
    if ((request.flags & ETH_REQUEST_LINK_MODE) && settingsRead) {
        // Starts from the settings just read, so fields the request does not cover keep their
        // values.
        ethtool_cmd wanted = settings;
        wanted.cmd = ETHTOOL_SSET;
        ethtool_cmd_speed_set(&wanted, request.speed);
        wanted.duplex = request.duplex;
        wanted.autoneg = request.autoneg;
        const linkMode* mode = &LINK_MODES[0];
        // The last match wins. 100 full matches entries 0 and 1, which makes no difference since
        // both advertise 0x08.
        for (const linkMode& candidate : LINK_MODES)
            if (candidate.speed == request.speed && candidate.duplex == request.duplex)
                mode = &candidate;
        // Bits outside the mask are preserved. For 10 full, an advertised value of 0x2CF becomes
        // 0x2C0 after masking and 0x2C2 with the mode's 0x02.
        wanted.advertising = (wanted.advertising & ~ETH_LINK_MODE_BITS) | mode->advertised;
        int error = 0;
        for (int attempt = 0; attempt < ETH_IOCTL_TRIES; attempt++) {
            error = ethtool(name, &wanted) == 0 ? 0 : errno;
            if (error == 0)
                break;
        }
        outcome(ETH_REQUEST_LINK_MODE, "link mode", error);
    }
    // Address and netmask are set before the routes, because changing either one takes the
    // interface's routes with it; routes added first would be lost.
    if ((request.flags & ETH_REQUEST_ADDRESS) &&
        outcome(ETH_REQUEST_ADDRESS, "address", setAddress(name, SIOCSIFADDR, request.address)))
        restart = true;
    if ((request.flags & ETH_REQUEST_NETMASK) &&
        outcome(ETH_REQUEST_NETMASK, "netmask", setAddress(name, SIOCSIFNETMASK, request.netmask)))
        restart = true;
    if (request.flags & ETH_REQUEST_MULTICAST) {
        static const uint8_t MULTICAST[4] = {224, 0, 0, 0}, MULTICAST_MASK[4] = {240, 0, 0, 0};
        outcome(ETH_REQUEST_MULTICAST, "multicast route",
                route(name, SIOCADDRT, MULTICAST, MULTICAST_MASK, nullptr, EEXIST));
    }
    if (request.flags & ETH_REQUEST_GATEWAY) {
        static const uint8_t ANY[4] = {0, 0, 0, 0};
        int error = route(name, SIOCDELRT, ANY, ANY, nullptr, ESRCH);
        // The new default route only once the old one is gone: beside it the
        // old one would go on carrying the traffic, the request taken as done.
        if (error == 0 && memcmp(request.gateway, ANY, 4) != 0) {
            // The result is ignored on purpose of the step order: the add that follows decides
            // whether the request succeeded.
            route(name, SIOCDELRT, ANY, ANY, request.gateway, ESRCH);
            error = route(name, SIOCADDRT, ANY, ANY, request.gateway, EEXIST);
        }
        if (outcome(ETH_REQUEST_GATEWAY, "default route", error) && memcmp(request.gateway, ANY, 4) != 0)
            restart = true;
    }
    if (restart) {
        ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        // The flags are read first and written back with two bits added, so the other interface
        // flags survive.
        int error = retried(name, SIOCGIFFLAGS, &ifr);
        if (error == 0) {
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
            error = retried(name, SIOCSIFFLAGS, &ifr);
        }
        if (error != 0)
            printf("Ethernet: %s cannot be brought up: %s\n", name, strerror(error));
    }

    {
        std::lock_guard<std::mutex> guard(eth.requestLock);
        // Merged with OR, as a setter may have queued new bits since the request was taken; an
        // assignment would lose them.
        eth.request.flags |= keep;
        eth.request.reported &= ~applied;
    }
    if (applied & (ETH_REQUEST_ADDRESS | ETH_REQUEST_NETMASK | ETH_REQUEST_GATEWAY)) {
        std::lock_guard<std::mutex> guard(eth.statusLock);
        // Copied from the local request, which is what was really applied; eth.request may already
        // hold newer values.
        if (applied & ETH_REQUEST_ADDRESS)
            memcpy(eth.status.address, request.address, 4);
        if (applied & ETH_REQUEST_NETMASK)
            memcpy(eth.status.netmask, request.netmask, 4);
        if (applied & ETH_REQUEST_GATEWAY)
            memcpy(eth.status.gateway, request.gateway, 4);
    }
    std::lock_guard<std::mutex> statusGuard(eth.statusLock);
    std::lock_guard<std::mutex> requestGuard(eth.requestLock);
    // Taken after the failed bits are back, so pending shows what is still to be done, including
    // requests that arrived during the pass.
    eth.status.pending = eth.request.flags;
}

// A pause counts as running, so the monitor thread survives it and waits instead of ending.
// Without a service record the answer is false.
bool running()
{
    int state = monitor.service != nullptr ? monitor.service->state.load() : srvcStopped;
    return !monitor.stop.load() && (state == srvcRunning || state == srvcPaused);
}

// A signal may interrupt the wait, so it is repeated on EINTR. Posts can pile up, so a return
// proves nothing about the state and the callers check it again.
void waitWake()
{
    while (sem_wait(&monitor.wake) != 0 && errno == EINTR) {
    }
}

void* monitorThread(void*)
{
    monitor.ioctlFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (monitor.ioctlFd < 0) {
        printf("Ethernet: no socket for the interface requests: %s; the link is not watched\n", strerror(errno));
        return nullptr;
    }
    // Holds the first pass back until ethNetlinkRun has its socket. If that fails, the thread
    // stays here until ethStop posts.
    waitWake();
    while (running()) {
        if (monitor.service->state.load() == srvcPaused) {
            waitWake();
            continue;
        }
        for (ethInterface& eth : ethInterfaces) {
            // A false return means the sleep was woken by a stop. The break leaves only the inner
            // loop; the outer condition then ends the thread.
            if (!serviceSleep(&monitor.sleeper, qrdScaledMs(ETH_PASS_MS)) || !running())
                break;
            monitorPass(eth);
        }
    }
    return nullptr;
}

} // namespace

status ethInit(service_t* service)
{
    // An earlier monitor has to be joined first, since its thread handle and semaphore are about
    // to be reused.
    if (monitor.threadStarted)
        ethStop(service);
    monitor.service = service;
    // Cleared before the thread starts, or it would see the old stop and end at once.
    monitor.stop = false;
    resetInterfaces();
    serviceSleepArm(&monitor.sleeper);
    // Starts at 0, so the new thread blocks in its first waitWake.
    if (sem_init(&monitor.wake, 0, 0) != 0) {
        printf("Ethernet: no wake semaphore: %s; the link is not watched\n", strerror(errno));
        return seeErrno;
    }
    monitor.wakeReady = true;
    int error = threadStart(&monitor.thread, ETH_MONITOR_STACK, threadJoinable, monitorThread, nullptr, "ethMonitor");
    if (error != 0) {
        printf("Ethernet: cannot start the interface monitor: %s\n", strerror(error));
        return seeErrno;
    }
    monitor.threadStarted = true;
    return OK;
}

status ethNetlinkRun(service_t* service)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        printf("Ethernet: no netlink socket: %s\n", strerror(errno));
        return seeErrno;
    }
    sockaddr_nl local;
    memset(&local, 0, sizeof local);
    local.nl_family = AF_NETLINK;
    local.nl_pid = static_cast<uint32_t>(getpid());
    local.nl_groups = ETH_NETLINK_GROUPS;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // Another netlink socket of this process may hold the process id.
        local.nl_pid = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            printf("Ethernet: cannot bind the netlink socket: %s\n", strerror(errno));
            close(fd);
            return seeErrno;
        }
    }
    // Stored before the post that starts the monitor. From here on ethStop owns closing the
    // socket; this function does not close it when it returns.
    monitor.netlinkFd = fd;
    if (monitor.wakeReady)
        sem_post(&monitor.wake);
    if (monitor.stateEventFd < 0)
        monitor.stateEventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (monitor.stateEventFd < 0)
        printf("Ethernet: no state eventfd: %s; the netlink loop looks at its state every %d ms\n",
               strerror(errno), ETH_NETLINK_POLL_MS);
    service->stateEventFd = monitor.stateEventFd;
    std::vector<char> buffer(ETH_NETLINK_BUFFER);
    for (;;) {
        int state = service->state.load();
        if (state == srvcPaused) {
            // Blocks for the length of the pause. The post afterwards releases the monitor, which
            // waits on its own semaphore meanwhile.
            srvcKeepRunning(service); // waits on the run semaphore
            if (monitor.wakeReady)
                sem_post(&monitor.wake);
            continue;
        }
        if (state != srvcRunning)
            break;
        // Nothing to do until a message comes or the state changes.
        pollfd fds[2] = {{fd, POLLIN, 0}, {monitor.stateEventFd, POLLIN, 0}};
        // With the eventfd the wait has no limit, as a state change ends it. Without it only the
        // netlink socket is polled, fds[1].revents stays 0 from the initialiser, and the timeout
        // brings the loop back to its state check.
        bool evented = monitor.stateEventFd >= 0;
        if (poll(fds, evented ? 2 : 1, evented ? -1 : ETH_NETLINK_POLL_MS) <= 0)
            continue;
        eventfd_t count;
        // Reading resets the counter; left unread, it would make each following poll return
        // immediately.
        if (fds[1].revents & POLLIN)
            (void)eventfd_read(monitor.stateEventFd, &count);
        if (fds[0].revents == 0)
            continue;
        // Does not block even if the message is gone by now, so the loop gets back to its state
        // check.
        ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT); // also takes a pending error
        if (n <= 0)
            continue;
        // Link and address messages only wake us; the monitor's pass reads
        // the interface itself.
        int left = static_cast<int>(n);
        for (nlmsghdr* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
        }
    }
    // Ends the monitor thread along with this loop; it is still joined in ethStop.
    monitor.stop = true;
    return OK;
}

status ethStop(service_t* service)
{
    (void)service;
    // Set before the wake-ups, so a thread they release finds it already set.
    monitor.stop = true;
    // Gets the netlink loop out of its unlimited poll. That loop then looks at the service's
    // state, not at this flag.
    if (monitor.stateEventFd >= 0)
        (void)eventfd_write(monitor.stateEventFd, 1);
    serviceSleepWake(&monitor.sleeper);
    if (monitor.wakeReady)
        sem_post(&monitor.wake);
    if (monitor.threadStarted) {
        // Has to come before the closing below, because a pass in progress still uses ioctlFd and
        // the semaphore.
        pthread_join(monitor.thread, nullptr);
        monitor.threadStarted = false;
    }
    // Swapping in -1 hands the descriptor over once, so a second ethStop does not close it again.
    int fd = monitor.netlinkFd.exchange(-1);
    if (fd >= 0)
        close(fd);
    if (monitor.ioctlFd >= 0) {
        close(monitor.ioctlFd);
        monitor.ioctlFd = -1;
    }
    if (monitor.wakeReady) {
        sem_destroy(&monitor.wake);
        monitor.wakeReady = false;
    }
    return OK;
}

// Only queues the mode: 0 means accepted, not applied. An ethcfg of 3, for example, asks for 10
// full without negotiation, and asking for the same mode again queues it again.
int ethSetLinkMode(const char* name, uint8_t ethcfg)
{
    ethInterface* eth = findInterface(name);
    if (eth == nullptr || ethcfg >= ETH_LINK_MODES)
        return 1;
    const linkMode& mode = LINK_MODES[ethcfg];
    std::lock_guard<std::mutex> guard(eth->requestLock);
    eth->request.speed = mode.speed;
    eth->request.duplex = mode.duplex;
    eth->request.autoneg = mode.autoneg;
    eth->request.flags |= ETH_REQUEST_LINK_MODE;
    eth->request.reported &= ~ETH_REQUEST_LINK_MODE;
    return 0;
}

int ethSetAddress(const char* name, const uint8_t address[4], const uint8_t netmask[4], const uint8_t gateway[4])
{
    ethInterface* eth = findInterface(name);
    if (eth == nullptr)
        return 1;
    std::lock_guard<std::mutex> guard(eth->requestLock);
    ethRequest& request = eth->request;
    uint32_t asked = 0;
    const struct {
        const uint8_t* value;
        uint8_t* stored;
        uint32_t bit;
    } fields[] = {{address, request.address, ETH_REQUEST_ADDRESS},
                  {netmask, request.netmask, ETH_REQUEST_NETMASK},
                  {gateway, request.gateway, ETH_REQUEST_GATEWAY}};
    for (const auto& field : fields) {
        if (field.value != nullptr && memcmp(field.value, field.stored, 4) != 0) {
            memcpy(field.stored, field.value, 4);
            asked |= field.bit;
        }
    }
    // A new address or netmask takes the interface's routes with it.
    if (asked & (ETH_REQUEST_ADDRESS | ETH_REQUEST_NETMASK))
        asked |= ETH_REQUEST_GATEWAY | ETH_REQUEST_MULTICAST;
    request.flags |= asked;
    // Only the bits asked for now may be logged again; older failures stay silent.
    request.reported &= ~asked;
    return 0;
}

// Returns a copy made under the lock. The addresses in it are those applied by monitorPass, not
// read from the kernel, so they are zero until a request has succeeded.
int ethGetStatus(const char* name, ethLinkStatus_t* out)
{
    ethInterface* eth = findInterface(name);
    if (eth == nullptr || out == nullptr)
        return 1;
    std::lock_guard<std::mutex> guard(eth->statusLock);
    *out = eth->status;
    return 0;
}

void ethRegisterListener(ethListener_t listener)
{
    std::lock_guard<std::mutex> guard(listenerLock);
    // The first listener stays for good; later registrations are ignored without a word.
    if (ethListener == nullptr)
        ethListener = listener;
}
