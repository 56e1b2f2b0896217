// Names compressed as in RFC 1035 4.1.4, read the one way for every format that sends them:
// DNS messages, the Netlogon value of an LDAP ping's reply, NetBIOS name service packets.
// What a label may hold and how long a name may be is each format's own rule.
#pragma once

#include "byte_cursor.h"

#include <cstddef>
#include <string_view>
#include <vector>

// The labels of the name at cursor.at, the root's empty label left out; they point into
// cursor.data, where pointers count from. A pointer must lead strictly before the start of
// the run of labels that holds it, so every run starts before the one it was reached from
// and no chain can loop. A label is a length of 0 to 63 or a pointer: the other two label
// types (0x40, 0x80) are refused. mostWireBytes bounds the name as it would stand
// uncompressed, its length bytes and the root's zero byte counted. On success the cursor
// is past the name's own bytes (a pointer ends them); on failure it stays where it was.
bool ReadCompressedName(ByteCursor& cursor, std::size_t mostWireBytes,
                        std::vector<std::string_view>& labels);
