#pragma once
// Where the card's file system starts.
//
// Every absolute path that the card software opens (/dev, /sys/class/gpio,
// /etc, /usr/local/zq4, /var, /tmp ...) goes through qrdPath(). On the card
// QRD_ROOT is unset and paths are used as they are; the simulated card and the
// tests point QRD_ROOT at a directory of their own, so that several cards can
// run side by side. Thread-safe; reads the environment on every call.

#include <string>

// "/etc/buildid" -> "$QRD_ROOT/etc/buildid" (or unchanged when QRD_ROOT is
// unset or empty). A relative path is returned unchanged.
std::string qrdPath(const std::string& absolutePath);
