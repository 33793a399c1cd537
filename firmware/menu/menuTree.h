#pragma once
// The card's menu as the frame's panel shows it: the whole tree with its
// labels and the item of every leaf. A leaf has an empty label; its parent
// carries the visible label (entering the parent shows the item's value at
// once). Arguments in brackets:
//
//   STATUS     GENERAL, VIDEO INPUT, EMBEDDED AUDIO, DOLBY METADATA,
//              NETWORK (live status), MAC ADDRESS
//   CONFIG     LOAD [0], SAVE [1] (presets USER 1-5)
//   DA         INPUT, RECLOCKER
//   STREAMING  MAIN STREAM and PROXY STREAM: ACTIVATION, IP ADDRESS, PORT
//              [0 main, 1 proxy]; TEST PATTERN
//   CONFIGURE ALARMS  nine alarms, each with LEVEL and REPORT [alarm number]
//   NETWORK SETTINGS  IP ADDRESS [2], NET MASK [3], GATEWAY [4]
//   VERSION, FACTORY DEFAULT
//
// Threads: menuTreeInit runs once on the main thread (the link's start
// hook) before the link opens; the nodes then belong to the menu engine.

#include "menuEngine.h"

#define MENU_TREE_NODES 98

// The nodes; the first is the root.
extern menuNode_t menuTreeNodes[MENU_TREE_NODES];

// Links every node to its parent and its children and hands the root to
// the engine. `root` is the descriptor's menu root: menuTreeNodes (or null
// for the same).
void menuTreeInit(const char* logger, void* root);
