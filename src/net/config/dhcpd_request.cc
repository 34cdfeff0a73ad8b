// The DHCP server's handling of requests: the client table (one entry per hardware address, each
// forgotten by its timer), and the OFFER, ACK and NAK answers with their ARP entries.
#include <cstring>

#include "net/config/dhcpd_internal.h"
#include "net/config/quv_netconfig.h"

namespace {

// Destination of broadcast answers.
constexpr uint32_t kBroadcast = 0xFFFFFFFFu;
constexpr int64_t kOfferMs = 10000;  // a new or offered client is kept this long
// Room for two IPv4 addresses.
constexpr uint8_t kDnsOptionMax = 8;

// Writes v in network byte order, e.g. 0x01020304 becomes bytes 01 02 03 04.
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Called when a new timer becomes the earliest, so the dispatcher shortens its wait.
void Wake() { dhcp_wake(&g_dhcpd.dispatcher); }

// dhcp_timeprocess has already taken this timer off the active list and will reuse it. The handle
// is cleared and destroy_client is told not to cancel it.
void client_expired(void* argument) {
  auto* client = static_cast<dhcpd_client*>(argument);
  client->timer = nullptr;
  destroy_client(client, true);
}

// dhcp_timecan always returns null, so the old handle is dropped before the new timer is armed.
void Rearm(dhcpd_client* client, int64_t ms) {
  client->timer = dhcp_timecan(&g_dhcpd.timers, client->timer);
  client->timer = dhcp_timeout(&g_dhcpd.timers, client_expired, client, ms, Wake);
}

// Linear search comparing 6-byte hardware addresses.
dhcpd_client* find_client(dhcpd_context* ctx, const uint8_t* hwaddr) {
  for (dhcpd_client* c = ctx->first; c; c = c->next)
    if (std::memcmp(c->hwaddr, hwaddr, 6) == 0) return c;
  return nullptr;
}

// Returns null at the client limit or when allocation fails, and the request is then dropped. A
// new client is forgotten after 10 s unless rearmed. It gets the lowest address from pool_first
// upward that no other client holds, e.g. with .2 and .3 taken it gets .4.
dhcpd_client* create_client(dhcpd_context* ctx, const uint8_t* hwaddr) {
  if (ctx->count >= ctx->limit) return nullptr;
  auto* c = static_cast<dhcpd_client*>(quvNetMemoryAllocate(sizeof(dhcpd_client), kQuvNetMemZero));
  if (!c) return nullptr;
  c->context = ctx;
  c->timer = dhcp_timeout(&g_dhcpd.timers, client_expired, c, kOfferMs, Wake);
  c->state = kDhcpdClientNew;
  // Keyed by the address it came from, so that its next request finds it again.
  std::memcpy(c->hwaddr, hwaddr, 6);
  uint32_t address = ctx->pool_first;
  for (bool taken = true; taken;) {
    taken = false;
    for (dhcpd_client* o = ctx->first; o && !taken; o = o->next) taken = o->address == address;
    if (taken) ++address;
  }
  c->address = address;
  dhcp_list_append(&ctx->first, &ctx->last, c);
  ++ctx->count;
  return c;
}

// Options answering the request's parameter bits: netmask, router, DNS servers.
void AddParameters(const dhcpd_context* ctx, uint32_t parameters, DhcpOptions* o) {
  if (parameters & kDhcpdParamNetmask) o->Add32(kOptNetmask, ctx->netmask);
  if (parameters & kDhcpdParamRouter) o->Add32(kOptRouter, ctx->router);
  // DNS is sent only when dns1 is set; without dns2 the option carries 4 bytes.
  if ((parameters & kDhcpdParamDns) && ctx->dns1) {
    uint8_t dns[kDnsOptionMax];
    Put32(dns, ctx->dns1);
    Put32(dns + 4, ctx->dns2);
    o->Add(kOptDns, dns, ctx->dns2 ? 8 : 4);
  }
}

// Builds a BOOTREPLY that echoes the client's last xid. A send failure is passed to the callback
// as event 0 with the error code, with kDhcpInCallback set while it runs.
void dhcp_snd_msg(const dhcpd_client* client, uint32_t yiaddr, bool broadcast, uint32_t destination,
                  const DhcpOptions& options) {
  const dhcpd_context* ctx = client->context;
  DhcpHeader h{};
  h.op = kBootReply;
  h.xid = client->xid;
  h.flags = broadcast ? kDhcpBroadcastFlag : 0;
  h.yiaddr = yiaddr;
  h.siaddr = ctx->server_address;
  std::memcpy(h.chaddr, client->hwaddr, 6);
  dhcp_mb* mb = dhcp_build(h, options);
  if (!mb) return;
  int rc = dhcp_send(g_dhcpd.socket.load(), mb, quvNetHtonl(destination), kDhcpClientPort, -1);
  if (rc < 0 && ctx->callback) {
    g_dhcpd.flags.fetch_or(kDhcpInCallback);
    ctx->callback(ctx->argument, 0, rc);
    g_dhcpd.flags.fetch_and(~kDhcpInCallback);
  }
}

// The lease time is always sent; T1 and T2 only in an OFFER. With 60 s, T1 is 30 and T2 is 45 + 7
// = 52.
void Answer(dhcpd_client* client, const dhcpd_request& req, uint8_t type) {
  const dhcpd_context* ctx = client->context;
  DhcpOptions o;
  o.Add8(kOptMessageType, type);
  o.Add32(kOptServerId, ctx->server_address);
  o.Add32(kOptLeaseTime, ctx->lease_time);
  if (type == kDhcpOffer) {
    o.Add32(kOptT1, ctx->lease_time / 2);
    o.Add32(kOptT2, ctx->lease_time * 3 / 4 + ctx->lease_time / 8);
  }
  AddParameters(ctx, req.parameters, &o);
  bool broadcast = req.flags & kDhcpdRequestBroadcast;
  // With the broadcast flag the answer goes to all-ones; otherwise it goes unicast to the offered
  // address, reachable through the ARP entry made by the offer.
  dhcp_snd_msg(client, client->address, broadcast, broadcast ? kBroadcast : client->address, o);
}

// Adds the ARP entry, answers and gives the client another 10 s to request.
void dhcpd_offer(dhcpd_client* client, const dhcpd_request& req) {
  // The entry lets the offer reach a client that has no address yet.
  uint32_t address = quvNetHtonl(client->address);
  quvNetConfigAddArp(client->hwaddr, &address);
  Answer(client, req, kDhcpOffer);
  Rearm(client, kOfferMs);
}

// The client is kept for the lease, e.g. 60 × 1000 = 60000 ms; int64_t keeps large leases from
// overflowing.
void dhcpd_request_ack(dhcpd_client* client, const dhcpd_request& req) {
  Answer(client, req, kDhcpAck);
  Rearm(client, int64_t(client->context->lease_time) * 1000);
}

// A NAK is always broadcast and carries no address.
void dhcpd_request_nack(dhcpd_client* client) {
  DhcpOptions o;
  o.Add8(kOptMessageType, kDhcpNak);
  o.Add32(kOptServerId, client->context->server_address);
  dhcp_snd_msg(client, 0, true, kBroadcast, o);
}

// True when the address has the server's network part under the netmask.
bool InSubnet(const dhcpd_context* ctx, uint32_t address) {
  return (address & ctx->netmask) == (ctx->server_address & ctx->netmask);
}

// A DISCOVER takes the request's hardware address (the type-1 client identifier if one came, else
// chaddr) and is offered. A REQUEST is NAKed when it names a server or carries ciaddr, has no
// requested address, or asks outside the subnet. A relayed one is ignored.
void OnNew(dhcpd_client* client, const DhcpHeader& h, const dhcpd_request& req) {
  if (req.type == kDhcpDiscover) {
    std::memcpy(client->hwaddr, req.hwaddr, 6);
    dhcpd_offer(client, req);
    client->state = kDhcpdClientOffered;
  } else if (req.type == kDhcpRequest) {
    if (req.server_id || h.ciaddr) {
      dhcpd_request_nack(client);
    } else if (h.giaddr) {
      // Relayed: not for this network.
    } else if (!req.requested) {
      dhcpd_request_nack(client);
    } else if (!InSubnet(client->context, req.requested)) {
      dhcpd_request_nack(client);
    }
    // A requested address inside the subnet from an unknown client: left to its own server.
  }
}

// ACKed only when the requested address, the xid and the server identifier all match the offer; a
// repeated DISCOVER gets the same offer again.
void OnOffered(dhcpd_client* client, const DhcpHeader& h, const dhcpd_request& req) {
  const dhcpd_context* ctx = client->context;
  if (req.type == kDhcpRequest) {
    if (req.requested == client->address && h.xid == client->xid &&
        req.server_id == ctx->server_address) {
      dhcpd_request_ack(client, req);
      client->state = kDhcpdClientBound;
    }
  } else if (req.type == kDhcpDiscover) {
    dhcpd_offer(client, req);
  }
}

// The server identifier counts as ours when absent or equal to the server address. A REQUEST is
// ACKed for the same hardware address asking for no address or its own. DECLINE, NAK and RELEASE
// forget the client only when server id, hardware address and ciaddr all match.
void OnBound(dhcpd_client* client, const DhcpHeader& h, const dhcpd_request& req) {
  const dhcpd_context* ctx = client->context;
  bool ours = req.server_id == 0 || req.server_id == ctx->server_address;
  bool same_hw = std::memcmp(req.hwaddr, client->hwaddr, 6) == 0;
  switch (req.type) {
    case kDhcpDiscover: dhcpd_offer(client, req); break;
    case kDhcpRequest:
      if (ours && same_hw && (req.requested == 0 || req.requested == client->address))
        dhcpd_request_ack(client, req);
      break;
    case kDhcpDecline:
    case kDhcpNak:
    case kDhcpRelease:
      if (req.server_id == ctx->server_address && same_hw && h.ciaddr == client->address)
        destroy_client(client, false);
      break;
    default: break;
  }
}

}  // namespace

// Defaults before the walk: no type, no requested address or server id, all parameters.
void dhcpd_parse_request(const uint8_t* data, int length, const uint8_t* server_hw,
                         dhcpd_request* req) {
  req->type = 0;
  req->requested = req->server_id = 0;
  req->parameters = kDhcpdParamAll;
  req->own_client_id = false;
  dhcp_walk_options(data, length, [&](uint8_t code, const uint8_t* d, int n) {
    switch (code) {
      case kOptRequestedAddress:
        if (n == 4) req->requested = dhcp_get32(d);
        break;
      case kOptMessageType:
        if (n == 1) req->type = d[0];
        break;
      case kOptServerId:
        if (n == 4) req->server_id = dhcp_get32(d);
        break;
      case kOptParameterList:
        // A short list is taken as asked (an empty one asks for nothing); a longer one asks
        // for everything the server answers.
        if (n > 4) break;
        req->parameters = 0;
        for (int i = 0; i < n; ++i) {
          if (d[i] == kOptNetmask) req->parameters |= kDhcpdParamNetmask;
          if (d[i] == kOptRouter) req->parameters |= kDhcpdParamRouter;
          if (d[i] == kOptDomainName) req->parameters |= kDhcpdParamDomainName;
          if (d[i] == kOptDns) req->parameters |= kDhcpdParamDns;
        }
        break;
      case kOptClientId:
        // Only a 7-byte identifier of type 1 (a 6-byte hardware address) is used.
        if (n != 7 || d[0] != 1) break;
        std::memcpy(req->hwaddr, d + 1, 6);
        if (std::memcmp(d + 1, server_hw, 6) == 0) req->own_client_id = true;
        break;
      default: break;
    }
  });
}

// Drops short messages, non-Ethernet ones and those from the server's own hardware address. It
// then finds or creates the client and records the xid. After that it parses options and
// dispatches on the client's state.
void dhcpd_rcv(const uint8_t* data, int length) {
  dhcpd_context* ctx = &g_dhcpd.context;
  if (length < kDhcpMinMessage) return;
  DhcpHeader h;
  dhcp_read_header(data, &h);
  if (h.htype != 1 || h.hlen != 6) return;
  if (std::memcmp(h.chaddr, ctx->hwaddr, 6) == 0) return;
  dhcpd_client* client = find_client(ctx, h.chaddr);
  // The client is created, and counted against the limit, before the cookie and type are checked.
  // A message without them still leaves an entry, which its 10 s timer later removes.
  if (!client) client = create_client(ctx, h.chaddr);
  if (!client) return;
  client->xid = h.xid;
  if (!dhcp_has_cookie(data, length)) return;
  dhcpd_request req;
  std::memcpy(req.hwaddr, h.chaddr, 6);
  dhcpd_parse_request(data, length, ctx->hwaddr, &req);
  req.flags = (h.flags & kDhcpBroadcastFlag) ? kDhcpdRequestBroadcast : 0;
  // Requests carrying the server's own hardware address as client identifier, or no message type,
  // go unanswered.
  if (req.own_client_id || !req.type) return;
  switch (client->state) {
    case kDhcpdClientNew: OnNew(client, h, req); break;
    case kDhcpdClientOffered: OnOffered(client, h, req); break;
    case kDhcpdClientBound: OnBound(client, h, req); break;
    default: break;
  }
}

// Lowers the count, deletes the ARP entry, unlinks the client and frees it. Its timer is cancelled
// only when it has not expired, because an expired timer is already off the active list. The
// pointer must not be used afterwards.
void destroy_client(dhcpd_client* client, bool expired) {
  dhcpd_context* ctx = client->context;
  --ctx->count;
  uint32_t address = quvNetHtonl(client->address);
  quvNetConfigDelArp(nullptr, &address);
  dhcp_list_unlink(&ctx->first, &ctx->last, client);
  if (!expired) dhcp_timecan(&g_dhcpd.timers, client->timer);
  quvNetMemoryFree(client);
}
