/*
 * Puts the directory named by QRD_ROOT in front of absolute paths.
 */
#include "qrdRoot.h"

#include <cstdlib>

std::string qrdPath(const std::string& absolutePath)
{
    const char* root = std::getenv("QRD_ROOT");
    if (root == nullptr || *root == '\0' || absolutePath.empty() || absolutePath[0] != '/')
        return absolutePath;
    std::string prefixed(root);
    // "/card/" gives "/card/etc", not "/card//etc"; "/" becomes empty.
    while (!prefixed.empty() && prefixed.back() == '/')
        prefixed.pop_back();
    return prefixed + absolutePath;
}
