// How the clock, power-control and user services read (and try to write) the settings registry.
// Production code always reaches quvRegMgr*; tests install a table of their own to play
// registry contents and a registry that accepts stores, which the read-only registry never does.
#pragma once

#include <cstdint>

namespace quv::settings_access {

struct Ops {
  int (*get_int)(uint32_t key, int32_t* value);
  int (*get_str)(uint32_t key, char* buffer, int32_t length);
  int (*get_bin)(uint32_t key, void* buffer, int32_t length);
  int (*set_int)(uint32_t key, int32_t value);
  // Optional: a table without them stores through the registry.
  int (*set_str)(uint32_t key, const char* value, int32_t length) = nullptr;
  int (*set_bin)(uint32_t key, const void* value, int32_t length) = nullptr;
};

// Replaces the table (nullptr: back to the registry). The table must outlive its use.
void Install(const Ops* ops);

int GetInt(uint32_t key, int32_t* value);
int GetStr(uint32_t key, char* buffer, int32_t length);
int GetBin(uint32_t key, void* buffer, int32_t length);
int SetInt(uint32_t key, int32_t value);
int SetStr(uint32_t key, const char* value, int32_t length);
int SetBin(uint32_t key, const void* value, int32_t length);

}  // namespace quv::settings_access
