#pragma once
// Host name of the codec processor on the card's internal network. It is
// resolved through the system's resolver whenever it is needed, so the
// simulated card can map it in its own /etc/hosts.
#define CODEC_HOST_NAME "codec"
