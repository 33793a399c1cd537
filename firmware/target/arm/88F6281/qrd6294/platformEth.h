#pragma once
// The Ethernet monitor (service "platformEth"): watches the link of the
// card's network interface "wan", applies the link mode, address, netmask,
// gateway and multicast route that the card's settings ask for, and reports
// link changes to one listener.
//
// Platform: one AF_INET datagram socket for SIOCETHTOOL (ETHTOOL_GLINK,
// ETHTOOL_GSET, ETHTOOL_SSET), SIOCSIFADDR, SIOCSIFNETMASK, SIOCADDRT,
// SIOCDELRT, SIOCGIFFLAGS and SIOCSIFFLAGS, and a netlink route socket
// (RTMGRP_LINK | RTMGRP_IPV4_IFADDR) whose messages only wake the run hook.
// It sends no traffic. In the simulated card and in the tests "wan" is one
// end of a veth pair inside a network namespace of its own.
//
// A request (bit 0 link mode, 1 address, 2 netmask, 3 gateway, 4 multicast
// route) is taken by the monitor's next pass (about once a second per
// interface); a step that fails after its tries stays requested and is tried
// again on the following pass, so a change is never forgotten. A failure is
// logged once per request, not on every retry.
//
// Threads: ethInit and ethStop on the main thread; the monitor thread (its
// own, 1 MB stack) does every ioctl and calls the listener; ethNetlinkRun on
// the service thread; ethSetLinkMode, ethSetAddress and ethGetStatus on any
// thread (they take an interface mutex for a copy, never an ioctl).

#include "common/service.h"

#include <cstddef>
#include <cstdint>

#define ETH_INTERFACE_NAME_SIZE 16
#define ETH_REQUEST_LINK_MODE 0x01u
#define ETH_REQUEST_ADDRESS 0x02u
#define ETH_REQUEST_NETMASK 0x04u
#define ETH_REQUEST_GATEWAY 0x08u
#define ETH_REQUEST_MULTICAST 0x10u
#define ETH_CHANGE_LINK 0x02u
#define ETH_CHANGE_SPEED 0x04u
#define ETH_CHANGE_DUPLEX 0x08u
#define ETH_CHANGE_AUTONEG 0x10u
#define ETH_IOCTL_TRIES 5
#define ETH_LINK_MODES 5 // ethcfg 0-4

// The status record of one interface, handed out whole (32 bytes).
typedef struct ethLinkStatus_t {
    uint32_t index;       // position in the interface list
    uint8_t link;         // 0 down, 1 up
    uint8_t duplex;       // 0 half, 1 full
    uint8_t autoneg;      // 0 off, 1 on
    uint8_t spare;
    uint32_t speed;       // Mbit/s, as the driver reports it
    uint32_t changeFlags; // the change bits of the report that carried this copy
    uint8_t address[4];   // the last address, netmask and gateway applied
    uint8_t netmask[4];
    uint8_t gateway[4];
    uint32_t pending;     // request bits not applied yet
} ethLinkStatus_t;
static_assert(sizeof(ethLinkStatus_t) == 32, "the status record is 32 bytes");

// Called on the monitor thread with a copy of the record, its size (32) and
// the change bits (2 link, 4 speed, 8 duplex, 16 autonegotiation). Must not
// block.
typedef void (*ethListener_t)(const ethLinkStatus_t* status, size_t size, uint32_t changes);

// Service hooks.
status ethInit(service_t* service);
status ethNetlinkRun(service_t* service);
status ethStop(service_t* service);

// Link mode `ethcfg` (0: auto 100 full; 1: 100 full; 2: 100 half; 3: 10
// full; 4: 10 half). 0, or 1 for an unknown interface or a mode above 4.
int ethSetLinkMode(const char* name, uint8_t ethcfg);
// Requests the values that differ from the last request (network order);
// a new address or netmask also requests the gateway and the multicast
// route again. 0, or 1 for an unknown interface.
int ethSetAddress(const char* name, const uint8_t address[4], const uint8_t netmask[4], const uint8_t gateway[4]);
// A copy of the interface's status record. 0, or 1 for an unknown interface
// or no output (or while the monitor is not set up).
int ethGetStatus(const char* name, ethLinkStatus_t* out);
// Keeps the first listener; later calls are ignored.
void ethRegisterListener(ethListener_t listener);
