// Kernel side of the network trace: one record per TCP or UDP send and
// receive of any process, into a ring buffer that the
// session drains. Built with clang -target bpf against the running kernel's
// type information, so field offsets follow the kernel it loads on.
#include "vmlinux.h"
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "tcpip_trace_record.h"

char LICENSE[] SEC("license") = "GPL";

#define AF_INET 2
#define AF_INET6 10

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 22);
} events SEC(".maps");

static __always_inline void emit(struct sock *sk, long size, __u8 kind, __u8 udp) {
  if (size <= 0) return;
  struct brenmoor_trace_record *record = bpf_ringbuf_reserve(&events, sizeof(*record), 0);
  if (!record) return;
  __builtin_memset(record, 0, sizeof(*record));
  record->pid = bpf_get_current_pid_tgid() >> 32;
  record->size = (__u32)size;
  record->kind = kind;
  record->udp = udp;
  record->family = BPF_CORE_READ(sk, __sk_common.skc_family);
  record->source_port = BPF_CORE_READ(sk, __sk_common.skc_num);
  record->destination_port = bpf_ntohs(BPF_CORE_READ(sk, __sk_common.skc_dport));
  if (record->family == AF_INET6) {
    BPF_CORE_READ_INTO(&record->source, sk, __sk_common.skc_v6_rcv_saddr.in6_u.u6_addr8);
    BPF_CORE_READ_INTO(&record->destination, sk, __sk_common.skc_v6_daddr.in6_u.u6_addr8);
  } else {
    BPF_CORE_READ_INTO((__u32 *)record->source, sk, __sk_common.skc_rcv_saddr);
    BPF_CORE_READ_INTO((__u32 *)record->destination, sk, __sk_common.skc_daddr);
  }
  bpf_ringbuf_submit(record, 0);
}

// The kernel's socket-layer tracepoints see every sendmsg and recvmsg with
// its result (the byte count, negative on failure) in the calling process.
// Raw tracepoints need neither BPF trampolines nor kernel probes, which
// some kernels are built without.
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define MSG_PEEK 2

static __always_inline int on_length(struct bpf_raw_tracepoint_args *ctx, __u8 kind) {
  struct sock *sk = (struct sock *)ctx->args[0];
  int result = (int)ctx->args[1];
  int flags = (int)ctx->args[2];
  if (!sk || result <= 0 || (kind == BRENMOOR_TRACE_RECEIVE && (flags & MSG_PEEK))) return 0;
  __u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);
  if (family != AF_INET && family != AF_INET6) return 0;
  __u16 protocol = BPF_CORE_READ(sk, sk_protocol);
  if (protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) return 0;
  emit(sk, result, kind, protocol == IPPROTO_UDP);
  return 0;
}

SEC("raw_tp/sock_send_length")
int send_length(struct bpf_raw_tracepoint_args *ctx) { return on_length(ctx, BRENMOOR_TRACE_SEND); }

SEC("raw_tp/sock_recv_length")
int recv_length(struct bpf_raw_tracepoint_args *ctx) { return on_length(ctx, BRENMOOR_TRACE_RECEIVE); }
