/*
 * Sorts a datagram into a verdict in stages: LDAP parsing, Netlogon decoding, then comparison with
 * the question. The first stage that fails settles the result, and no state is kept between calls.
 */
#include "ping_reply.h"

#include "cldap.h"

const char* PingVerdictText(PingVerdict verdict)
{
    switch (verdict) {
    case PingVerdict::ignored:
        return "ignored";
    case PingVerdict::noEntry:
        return "no-such-domain";
    case PingVerdict::otherDomain:
        return "other-domain";
    case PingVerdict::notPdc:
        return "not-the-pdc";
    case PingVerdict::accepted:
        return "accepted";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

PingReplyVerdict JudgePingReply(const std::uint8_t* datagram, std::size_t size, std::int32_t messageId,
                                const PdcQuestion& question, std::uint32_t ntVersionAsked)
{
    PingReplyVerdict judged;
    ber::Bytes value;
    switch (ParseLdapPingReply(datagram, size, messageId, value)) {
    case PingReply::malformed:
        // The verdict keeps its default, ignored, so Pings::ReadReplies leaves the socket open and
        // reads on.
        judged.why = "not-an-ldap-ping-reply";
        return judged;
    case PingReply::noEntry:
        judged.verdict = PingVerdict::noEntry;
        judged.why = "no-entry";
        return judged;
    case PingReply::entry:
        break;
    }
    const auto response = DecodeNetlogonResponse(value.data, value.size, ntVersionAsked);
    if (!response) {
        judged.why = "malformed-netlogon-value";
        return judged;
    }
    // Stored before judging, since Pings::Judge traces names and flags of rejected replies too.
    judged.response = *response;
    if (AnswersQuestion(*response, question)) {
        judged.verdict = PingVerdict::accepted;
    } else if (const char* why = WhyNotPdcAnswer(*response)) {
        judged.verdict = PingVerdict::notPdc;
        judged.why = why;
    } else {
        judged.verdict = PingVerdict::otherDomain;
        // Asks again with the DNS domain alone: if that matches, the NetBIOS name was what
        // differed.
        judged.why = AnswersQuestion(*response, DnsDomainQuestion(question.dnsDomain)) ? "other-netbios-domain"
                                                                                       : "other-dns-domain";
    }
    return judged;
}
