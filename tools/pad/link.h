// SPDX-License-Identifier: MIT
// The link a tool makes to the pseudo-terminal it offers a host (--link), so
// that the host finds it at a fixed path. It is removed on every way out.
#ifndef PINPAD_PAD_LINK_H
#define PINPAD_PAD_LINK_H

#include <string>

#include "status.h"

namespace pinpad {

// Makes `path` a link to `device`. Only a link that such a tool left behind
// is replaced: one to a pseudo-terminal that no longer exists, or to the one
// just made, which a tool that was killed held before; never a file or a
// link of anyone else.
Status makeLink(const std::string &path, const std::string &device);
// Removes it, unless someone has put their own link there since.
void removeLink(const std::string &path, const std::string &device);

}  // namespace pinpad

#endif
