// The editors: IP ADDRESS, NET MASK, GATEWAY and the streams' IP ADDRESS
// and PORT. The value is edited digit by digit under the panel's cursor and
// stored only when 38 confirms on the last digit.
#include "menuItems.h"

#include "bootEnv/bootEnv.h"
#include "codecControl/platformCodec.h"
#include "frameLink/frameLink.h"
#include "frameLink/frameParameters.h"
#include "qrdBytes.h"
#include "target/arm/88F6281/qrd6294/addressRules.h"
#include "target/arm/88F6281/qrd6294/platform.h"

#include <cstdio>
#include <cstring>

namespace {

#define MENU_ADDRESS_FIRST_COLUMN 1
#define MENU_ADDRESS_LAST_COLUMN 15  // "%03u.%03u.%03u.%03u"
#define MENU_PORT_FIRST_COLUMN 12
#define MENU_PORT_LAST_COLUMN 16     // eleven blanks and "%05u"
#define MENU_OCTET_MAX 255u
#define MENU_PORT_MAX 65535u
#define MENU_STREAM_ADDRESSES 2      // arguments 0 and 1 of the address editor are the streams'

struct addressTarget {
    uint8_t* value;     // the copy in platformSettings
    const char* envName;
};

addressTarget addressTargetOf(int argument)
{
    switch (argument) {
    case 0:
        return {platformSettings.streamHqIp, "streamhqip"};
    case 1:
        return {platformSettings.streamLqIp, "streamlqip"};
    case 2:
        return {platformSettings.ipAddress, "ipaddr"};
    case 3:
        return {platformSettings.netmask, "netmask"};
    default:
        return {platformSettings.gateway, "gatewayip"};
    }
}

uint8_t* streamPortOf(int stream)
{
    return stream == 0 ? platformSettings.streamHqPort : platformSettings.streamLqPort;
}

// The digit of `value` at `power` (1, 10, 100 ...) stepped by the key value:
// up stops at 9, down at 0. When up would take the number past `max` (this
// test comes first) the digit becomes max's digit in that place, or one
// less when the number would still be too big.
unsigned stepDigit(unsigned value, unsigned power, unsigned max, unsigned key, bool up)
{
    unsigned digit = value / power % 10;
    unsigned rest = value - digit * power;
    unsigned next;
    if (up && value + key * power > max) {
        next = max / power % 10;
        if (rest + next * power > max)
            --next;
    } else if (up) {
        next = digit + key > 9 ? 9 : digit + key;
    } else {
        next = digit > key ? digit - key : 0;
    }
    return rest + next * power;
}

// Only one item edits at a time.
uint8_t editAddress[4];
uint8_t loadedAddress[4];
unsigned editPort = 0;
unsigned loadedPort = 0;
char editText[MENU_COLUMNS + 1];

// ---- Storing (deferred: frame link receive thread, no menu lock) ----

// A value that can only break the card is not stored, as SET 70 and 4914
// refuse it. A stream's address and port are each checked on their own (SET
// 4914 checks the pair it carries): from a destination left unset
// (0.0.0.0:0) the panel sets one half, then the other. The editor has left
// already and the panel has no line for a refusal, so the refusal is
// printed.
const char* streamName(int stream)
{
    return stream == 0 ? "main" : "proxy";
}

void storeAddressAction(int argument, const uint8_t* address)
{
    if (argument < MENU_STREAM_ADDRESSES) {
        if (!streamAddressUsable(address)) {
            printf("menu: %s stream address %u.%u.%u.%u unusable, not stored\n", streamName(argument), address[0],
                   address[1], address[2], address[3]);
            return;
        }
    } else if (const char* refused =
                   networkValueRefused(static_cast<networkField>(argument - MENU_STREAM_ADDRESSES), address)) {
        printf("menu: %s %u.%u.%u.%u unusable, not stored\n", refused, address[0], address[1], address[2],
               address[3]);
        return;
    }
    addressTarget target = addressTargetOf(argument);
    memcpy(target.value, address, 4);
    envSetIpv4(target.envName, target.value);
    if (argument < MENU_STREAM_ADDRESSES) {
        codecSetRelayDestination(static_cast<unsigned>(argument), CODEC_RELAY_NAMES[argument], target.value,
                                 streamPortOf(argument));
        codecQueueStreamChanges();
        publishParameter(FRAME_PARAMETER_STREAM, FRAME_LINK_NOTIFY_ADDRESS, nullptr);
        return;
    }
    menuPlatform.setNetworkAddress(platformSettings.ipAddress, platformSettings.netmask, platformSettings.gateway);
    publishParameter(FRAME_PARAMETER_NETWORK, FRAME_LINK_NOTIFY_ADDRESS, nullptr);
}

void storePortAction(int stream, const uint8_t* port)
{
    if (!streamPortUsable(port)) {
        printf("menu: %s stream port %u unusable, not stored\n", streamName(stream), getBe16(port));
        return;
    }
    memcpy(streamPortOf(stream), port, 2);
    envSetPort(stream == 0 ? "streamhqport" : "streamlqport", port);
    codecSetRelayDestination(static_cast<unsigned>(stream), CODEC_RELAY_NAMES[stream],
                             addressTargetOf(stream).value, port);
    codecQueueStreamChanges();
    publishParameter(FRAME_PARAMETER_STREAM, FRAME_LINK_NOTIFY_ADDRESS, nullptr);
}

// ---- IP ADDRESS, NET MASK, GATEWAY [0 main stream, 1 proxy, 2 card, 3 mask, 4 gateway] ----

const char* addressDisplay(menuNode_t* node)
{
    // Column c holds the digit of octet (c - 1) / 4 at place (c - 1) % 4.
    unsigned octet = (node->cursor - 1u) / 4;
    unsigned power = (node->cursor - 1u) % 4 == 0 ? 100 : (node->cursor - 1u) % 4 == 1 ? 10 : 1;
    switch (menuItemKeyOf(node)) {
    case MENU_ITEM_IDLE:
        return nullptr;
    case MENU_ITEM_START:
        menuItemBegin(node, false);
        memcpy(editAddress, addressTargetOf(node->argument).value, 4);
        memcpy(loadedAddress, editAddress, 4);
        node->cursor = MENU_ADDRESS_FIRST_COLUMN;
        break;
    case MENU_ITEM_UP:
    case MENU_ITEM_DOWN:
        editAddress[octet] = static_cast<uint8_t>(stepDigit(editAddress[octet], power, MENU_OCTET_MAX,
                                                            node->keyValue, menuItemKeyOf(node) == MENU_ITEM_UP));
        break;
    case MENU_ITEM_CONFIRM:
        if (node->cursor == MENU_ADDRESS_LAST_COLUMN) {
            if (memcmp(editAddress, loadedAddress, 4) != 0)
                menuDefer(storeAddressAction, node->argument, editAddress, 4);
            menuItemEnd(node);
            return nullptr;
        }
        node->cursor = static_cast<uint8_t>(node->cursor + (node->cursor % 4 == 3 ? 2 : 1)); // past the dot
        break;
    case MENU_ITEM_CANCEL:
        if (node->cursor == MENU_ADDRESS_FIRST_COLUMN) {
            menuItemEnd(node);
            return nullptr;
        }
        node->cursor = static_cast<uint8_t>(node->cursor - (node->cursor % 4 == 1 ? 2 : 1));
        break;
    default:
        break;
    }
    snprintf(editText, sizeof editText, "%03u.%03u.%03u.%03u", editAddress[0], editAddress[1], editAddress[2],
             editAddress[3]);
    return editText;
}

// ---- PORT [0 main, 1 proxy] ----

const char* portDisplay(menuNode_t* node)
{
    unsigned power = 1;
    for (unsigned column = node->cursor; column < MENU_PORT_LAST_COLUMN; ++column)
        power *= 10;
    switch (menuItemKeyOf(node)) {
    case MENU_ITEM_IDLE:
        return nullptr;
    case MENU_ITEM_START:
        menuItemBegin(node, false);
        editPort = loadedPort = getBe16(streamPortOf(node->argument));
        node->cursor = MENU_PORT_FIRST_COLUMN;
        break;
    case MENU_ITEM_UP:
    case MENU_ITEM_DOWN:
        editPort = stepDigit(editPort, power, MENU_PORT_MAX, node->keyValue, menuItemKeyOf(node) == MENU_ITEM_UP);
        break;
    case MENU_ITEM_CONFIRM:
        if (node->cursor == MENU_PORT_LAST_COLUMN) {
            if (editPort != loadedPort) {
                uint8_t port[2];
                putBe16(port, static_cast<uint16_t>(editPort));
                menuDefer(storePortAction, node->argument, port, 2);
            }
            menuItemEnd(node);
            return nullptr;
        }
        ++node->cursor;
        break;
    case MENU_ITEM_CANCEL:
        if (node->cursor == MENU_PORT_FIRST_COLUMN) {
            menuItemEnd(node);
            return nullptr;
        }
        --node->cursor;
        break;
    default:
        break;
    }
    snprintf(editText, sizeof editText, "           %05u", editPort);
    return editText;
}

} // namespace

const menuItem_t menuItemAddress = {addressDisplay, nullptr};
const menuItem_t menuItemPort = {portDisplay, nullptr};
