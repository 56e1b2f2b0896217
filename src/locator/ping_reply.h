// What a datagram received on a ping's socket says to the ping that asked: a pure function
// of the bytes, the ping's message ID and its question.
#pragma once

#include "netlogon.h"

#include <cstddef>
#include <cstdint>

enum class PingVerdict {
    ignored,      // not a whole answer to this ping: wait on
    noEntry,      // a whole answer: the server holds no DC entry for the domain asked
    otherDomain,  // a PDC, but not of the domain asked
    notPdc,       // a DC's answer a PDC lookup does not take (no PDC flag, names unfit)
    accepted,
};

// The verdict's name in the trace.
const char* PingVerdictText(PingVerdict verdict);

struct PingReplyVerdict {
    PingVerdict verdict = PingVerdict::ignored;
    const char* why = "";        // for every verdict but accepted: the rule that passed it over
    NetlogonResponse response;   // the reply's names, flags and sites, when it held a value
};

PingReplyVerdict JudgePingReply(const std::uint8_t* datagram, std::size_t size, std::int32_t messageId,
                                const PdcQuestion& question, std::uint32_t ntVersionAsked);
