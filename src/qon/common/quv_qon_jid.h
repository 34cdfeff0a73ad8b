// JID texts ("local@domain/resource") and their conversion to and from an account's id. For an
// account the local part is the online id, the domain is "<community>.<country>.<environment>.
// <service domain>" and the resource is the platform code. The service domain is the deployment
// setting "qon_jid_domain"; without it no id converts either way (kQuvQonUtilErrorInvalidJid).
//
// Plain functions over caller memory, reentrant. Each operation measures first: called without
// buffer (and record) it only stores the size it needs; called again with a buffer of that size
// it fills it.
#pragma once

#include <cstdint>

#include "qon/common/quv_qon_id.h"

// The three parts of a JID, each a terminated text; an absent part is an empty text (a record
// made by the caller may hold null for an absent local part or resource).
struct QuvQonJid {
  const char* local;
  const char* domain;
  const char* resource;
};

// The deployment setting that holds the service domain.
inline constexpr const char* kQuvQonJidDomainSetting = "qon_jid_domain";

extern "C" {

// Splits a JID text. With both `jid` and `buffer` the three parts are copied into the buffer one
// after the other, each terminated, and the record points at them; otherwise `needed` must be
// given. Leading blanks are skipped; a local part is a run of letters, digits, "-", ".", "+" and
// "_" followed by "@" (none: the text starts with the domain); the domain is a run of letters,
// digits, "-", "." and "_" without its trailing dots; the character after the domain (normally
// "/") is skipped and the rest is the resource. `needed` receives the three lengths + 3.
// 0; kQuvQonUtilErrorInvalidArgument (null text, nothing to fill or measure);
// kQuvQonUtilErrorInvalidJid (nothing but blanks); kQuvQonUtilErrorNoSpace (the record's pointers
// are null then).
int32_t quvQonUtilParseJid(QuvQonJid* jid, const char* text, char* buffer, uint32_t size,
                           uint32_t* needed);
// Writes "local@domain/resource" (absent parts and their separators left out) when a buffer is
// given; `needed` receives the text's size with its terminator. 0; kQuvQonUtilErrorInvalidJid (no
// record or an empty domain); kQuvQonUtilErrorNoSpace.
int32_t quvQonUtilSerializeJid(const QuvQonJid* jid, char* buffer, uint32_t size, uint32_t* needed);
// The id of an account's JID (the id is complete, its platform code the resource). 0;
// kQuvQonUtilErrorInvalidArgument for null arguments; kQuvQonUtilErrorInvalidJid for a JID not of
// an account's form (the id is left as it was).
int32_t quvQonUtilJidToQonId(QuvQonId* id, const QuvQonJid* jid);
// The JID of a complete id, read with the current environment name. Fills the record and buffer
// when both are given, otherwise `needed` must be. 0; kQuvQonUtilErrorInvalidArgument;
// kQuvQonUtilErrorIncompleteId (not complete, no online id, a domain or country byte that is no
// letter or digit); the environment read's failure; kQuvQonUtilErrorInvalidJid (no service
// domain); kQuvQonUtilErrorNoSpace.
int32_t quvQonUtilQonIdToJid(QuvQonJid* jid, const QuvQonId* id, char* buffer, uint32_t size,
                             uint32_t* needed);

}  // extern "C"
