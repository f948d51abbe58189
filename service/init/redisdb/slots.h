// Redis Cluster key slots: CRC16 (XMODEM) of the key, or of its {hash tag}, modulo 16384.
#pragma once

#include <cstdint>
#include <string_view>

namespace service::redisdb {

inline constexpr int kSlotCount = 16384;

// CRC16/XMODEM (polynomial 0x1021, initial value 0), the checksum cluster slots are made of.
uint16_t Crc16(std::string_view data);

// The slot of `key`. When the key holds "{…}" with at least one character between the first
// "{" and the first "}" after it, only those characters are hashed.
int KeySlot(std::string_view key);

}  // namespace service::redisdb
