/*
 * Tests an incremental decoder of a proxy's HTTP reply that is fed bytes by the caller and reports
 * through Wanted() how many more it may take, so a reader never pulls bytes of the tunnel past the
 * reply. The run helper drives it as a socket reader would and collects the phase, status, kept
 * header, error text and bytes taken. Each reply is followed by kAfter, so taking too much shows
 * in the consumed count. The cases cover how each of the two readers finds the header end,
 * Content-Length and chunked bodies, interim 1xx replies, size bounds and the error text for each
 * refused form.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/proxy/HttpReplyDecoder.h"

namespace corvantis {
namespace {

// Everything a test checks after one run; reply holds the final reply's header only, never its
// body or any interim reply.
struct Outcome {
    CHttpReplyDecoder::Phase phase;
    int status = 0;
    std::string reply;
    std::string error;
    size_t consumed = 0; // bytes the decoder took before it was done or failed
};

using Reader = CHttpReplyDecoder::Reader;

// Feeds `bytes` in pieces of at most `piece` bytes and at most Wanted(), as a socket reader would.
Outcome run(const std::string& bytes, bool readBody, size_t piece = 1 << 20, Reader reader = Reader::Connect)
{
    CHttpReplyDecoder decoder(readBody, reader);
    size_t at = 0;
    // Stops once Wanted() is zero or the input runs out; the header-end test relies on running out
    // to see a decoder still in Phase::Header.
    while (decoder.Wanted() > 0 && at < bytes.size()) {
        // Each feed is capped by what the decoder wants, the piece size and what is left: piece 1
        // gives a byte at a time, and 1 << 20 gives whatever the decoder asks for.
        const size_t n = std::min({ decoder.Wanted(), piece, bytes.size() - at });
        decoder.Feed(reinterpret_cast<const uint8_t*>(bytes.data()) + at, n);
        at += n;
    }
    // `at` counts bytes handed over, which equals what the decoder took only because it is never
    // given more than Wanted().
    return { decoder.GetPhase(), decoder.GetStatus(), decoder.GetReply(), decoder.GetError(), at };
}

using Phase = CHttpReplyDecoder::Phase;
// Bytes that follow each reply; a decoder that took any of them would show a consumed count past
// the reply.
const std::string kAfter = "TUNNEL-DATA";

TEST(HttpReplyDecoder, ReadsExactlyTheReply)
{
    const std::string chunked407 = "HTTP/1.1 407 Auth\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Hex sizes: 0x1A is 26 a's and 0x10 is 16 b's, followed by the zero chunk and its closing CR
    // LF.
    const std::string chunks
        = "1A\r\n" + std::string(0x1A, 'a') + "\r\n10\r\n" + std::string(0x10, 'b') + "\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string header;
        std::string body;
        bool readBody;
        int status;
    };
    // With readBody false any body is left unread. With it, a zero, negative or absent length
    // means no body, and 20000 is the largest length accepted (20001 is refused below). Any 2xx
    // ends at its header, while 300 reads its body.
    const Case cases[] = {
        { "200 and an empty line", "HTTP/1.1 200 Connection established\r\n\r\n", "", false, 200 },
        { "HTTP/1.0", "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", "", false,
            407 },
        { "four bare line feeds", "HTTP/1.1 200 OK\n\n\n\n", "", false, 200 },
        { "body left alone without the flag", "HTTP/1.1 407 x\r\nContent-Length: 5\r\n\r\n", "", false, 407 },
        { "body by length", "HTTP/1.1 407 x\r\nContent-Length: 1000\r\n\r\n", std::string(1000, 'z'), true, 407 },
        { "length with blanks, any case", "HTTP/1.1 407 x\r\ncOnTeNt-LeNgTh:  7 \r\n\r\n", "1234567", true, 407 },
        // The blank after a field's colon is optional.
        { "length without a blank", "HTTP/1.1 407 x\r\nContent-Length:5\r\n\r\n", "12345", true, 407 },
        { "length after a tab", "HTTP/1.1 407 x\r\nContent-Length:\t5\r\n\r\n", "12345", true, 407 },
        { "chunked without a blank", "HTTP/1.1 407 x\r\nTransfer-Encoding:chunked\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n",
            true, 407 },
        { "zero length, no body", "HTTP/1.1 407 x\r\nContent-Length: 0\r\n\r\n", "", true, 407 },
        { "negative length, no body", "HTTP/1.1 407 x\r\nContent-Length: -5\r\n\r\n", "", true, 407 },
        { "no length, not chunked: no body", "HTTP/1.1 407 x\r\nServer: s\r\n\r\n", "", true, 407 },
        { "chunks 0x1A and 0x10", chunked407, chunks, true, 407 },
        // A chunked body says where it ends itself: a length sent along with it is not the body's, and reading by
        // it would leave the rest of the chunks to be taken for the next reply.
        { "chunked with a length before it",
            "HTTP/1.1 407 x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", chunks, true, 407 },
        { "chunked with a longer length after it",
            "HTTP/1.1 407 x\r\nTransfer-Encoding: chunked\r\nContent-Length: 900\r\n\r\n", chunks, true, 407 },
        { "largest body", "HTTP/1.1 407 x\r\nContent-Length: 20000\r\n\r\n", std::string(20000, 'q'), true, 407 },
        // A tunnel that stands starts right after the header, whatever body headers the proxy sent along: the
        // bytes after it are the target's.
        { "200 with a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "", true, 200 },
        { "200 chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "", true, 200 },
        { "other 2xx with a length", "HTTP/1.1 204 x\r\nContent-Length: 3\r\n\r\n", "", true, 204 },
        { "299 with a length", "HTTP/1.1 299 x\r\nContent-Length: 3\r\n\r\n", "", true, 299 },
        { "300 has its body", "HTTP/1.1 300 x\r\nContent-Length: 3\r\n\r\n", "abc", true, 300 },
    };
    for (const auto& c : cases) {
        // Pieces of 1, 7 and 1 MiB make boundaries fall inside CR LF, inside size lines and inside
        // bodies, and each must decode the same as one feed.
        for (size_t piece : { size_t(1), size_t(7), size_t(1 << 20) }) {
            SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
            const auto out = run(c.header + c.body + kAfter, c.readBody, piece);
            EXPECT_EQ(out.phase, Phase::Done) << out.error;
            EXPECT_EQ(out.status, c.status);
            // The body is read to reach the reply's end but is not kept in the reply.
            EXPECT_EQ(out.reply, c.header);
            EXPECT_EQ(out.consumed, c.header.size() + c.body.size()); // nothing after the reply
        }
    }
}

// Interim replies (1xx but 101) come ahead of the final one and answer nothing yet: the decoder reads past them
// to the final reply, whose header alone is kept.
TEST(HttpReplyDecoder, InterimRepliesArePassedOver)
{
    const std::string hundred = "HTTP/1.1 100 Continue\r\n\r\n";
    struct Case {
        const char* name;
        std::string interim;
        std::string header; // the final reply's
        std::string body;
        int status;
    };
    // A 101 is not passed over but is itself the final reply, so its case has no interim bytes.
    const Case cases[] = {
        { "100 then 200", hundred, "HTTP/1.1 200 OK\r\n\r\n", "", 200 },
        // An interim reply has no body, whatever it says.
        { "100 with a length, 102, then a 407 with its body",
            "HTTP/1.1 100 Continue\r\nContent-Length: 3\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n",
            "HTTP/1.1 407 x\r\nContent-Length: 4\r\n\r\n", "body", 407 },
        { "a hundred interim replies",
            [&] {
                std::string many;
                for (int i = 0; i < 100; ++i)
                    many += hundred;
                return many;
            }(),
            "HTTP/1.1 200 OK\r\n\r\n", "", 200 },
        { "101 is final", "", "HTTP/1.1 101 Switching Protocols\r\n\r\n", "", 101 },
    };
    for (const auto& c : cases) {
        for (const Reader reader : { Reader::Connect, Reader::Forwarding }) {
            SCOPED_TRACE(std::string(c.name) + (reader == Reader::Connect ? " connect" : " forwarding"));
            // Both readers must skip interim replies the same way; pieces of 7 make the end of one
            // reply and the start of the next fall inside one feed.
            const auto out = run(c.interim + c.header + c.body + kAfter, true, 7, reader);
            EXPECT_EQ(out.phase, Phase::Done) << out.error;
            EXPECT_EQ(out.status, c.status);
            EXPECT_EQ(out.reply, c.header);
            EXPECT_EQ(out.consumed, c.interim.size() + c.header.size() + c.body.size());
        }
    }
}

// A proxy that sends interim replies without end must not keep a reader busy for as long as it sends them:
// they count against the header bound together with the final reply.
TEST(HttpReplyDecoder, EndlessInterimRepliesPassTheHeaderBound)
{
    std::string endless;
    // At least twice kMaxHeaderSize of interim replies, so the bound is passed long before the
    // input ends.
    while (endless.size() < 2 * CHttpReplyDecoder::kMaxHeaderSize)
        endless += "HTTP/1.1 100 Continue\r\nX-Pad: 1234567890\r\n\r\n";
    for (const Reader reader : { Reader::Connect, Reader::Forwarding }) {
        const auto out = run(endless, true, 1 << 20, reader);
        EXPECT_EQ(out.phase, Phase::Error);
        EXPECT_EQ(out.error, "Proxy reply is too large.");
        // The failure comes within one byte of the bound, which shows the interim replies are
        // counted together and not each against its own bound.
        EXPECT_LE(out.consumed, CHttpReplyDecoder::kMaxHeaderSize + 1);
    }
}

TEST(HttpReplyDecoder, RefusedReplies)
{
    const std::string chunked = "HTTP/1.1 407 x\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    // Each error text names the check that refused. A first byte or prefix other than HTTP/1. is
    // an incorrect reply, and a non-numeric status is an incorrect code. Anything but hex digits
    // then CR LF is a size encoding error, and no digits at all is an encoding error. 00 or 0x4E21
    // (20001) is an incorrect size, six digits are refused by count, and a trailer after the zero
    // chunk is not accepted.
    const Case cases[] = {
        { "first byte", "XTTP/1.1 200 OK\r\n\r\n", "Proxy returned incorrect HTTP reply." },
        { "no HTTP/1.", "Hello world!\r\n\r\n", "Proxy returned incorrect HTTP reply." },
        { "status 0", "HTTP/1.1 abc\r\n\r\n", "Proxy returned incorrect HTTP reply code." },
        { "body too large", "HTTP/1.1 407 x\r\nContent-Length: 20001\r\n\r\n", "Proxy reply body is too large." },
        { "chunk extension", chunked + "1A;name=v\r\n", "Proxy reply has incorrect chunk size encoding." },
        { "chunk size without CR LF", chunked + "1A\n", "Proxy reply has incorrect chunk size encoding." },
        { "no chunk digits", chunked + "\r\n", "Proxy reply has incorrect chunk encoding." },
        { "chunk size 00", chunked + "00\r\n", "Proxy reply has incorrect chunk size." },
        { "chunk larger than the buffer", chunked + "4E21\r\n", "Proxy reply has incorrect chunk size." },
        { "six digits", chunked + "000001\r\n", "Proxy reply chunk size is too large." },
        { "chunk not ended by CR LF", chunked + "2\r\nabXY", "Proxy reply has incorrect chunk." },
        { "trailer after the last chunk", chunked + "0\r\nX-Trailer: 1\r\n\r\n", "Proxy reply has incorrect chunk." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the phase and error text are checked here; the consumed count after an error is not
        // part of these cases.
        const auto out = run(c.bytes + kAfter, true);
        EXPECT_EQ(out.phase, Phase::Error);
        EXPECT_EQ(out.error, c.error);
    }
}

TEST(HttpReplyDecoder, HeaderSizeLimit)
{
    // Status line plus filler lines up to exactly `total` bytes, ending in CR LF CR LF.
    auto reply = [](size_t total) {
        std::string r = "HTTP/1.1 200 OK\r\n";
        const std::string end = "\r\n";
        // Adds lines of at most 1000 bytes, counting their CR LF; when 2 bytes of room or fewer
        // remain, they are added as bare filler so the total is exact.
        while (r.size() + end.size() < total) {
            const size_t room = total - r.size() - end.size();
            const size_t line = std::min<size_t>(room, 1000);
            if (line <= 2) {
                r += std::string(room, 'h'); // tail without line break
                break;
            }
            r += std::string(line - 2, 'h') + "\r\n";
        }
        return r + end;
    };
    // A header whose final CR LF CR LF ends at byte 100001 is accepted.
    const std::string accepted = reply(100001);
    ASSERT_EQ(accepted.size(), 100001u);
    EXPECT_EQ(run(accepted, false).phase, Phase::Done);

    const std::string tooLarge = "HTTP/1.1 200 OK\r\n" + std::string(100000, 'h') + "\r\n\r\n";
    const auto out = run(tooLarge, false);
    EXPECT_EQ(out.phase, Phase::Error);
    EXPECT_EQ(out.error, "Proxy reply is too large.");
    // The decoder stops after the same 100001 bytes without seeing an end, though 20 more bytes
    // were offered.
    EXPECT_EQ(out.consumed, 100001u);
}

TEST(HttpReplyDecoder, HeaderEndsByEachReadersRule)
{
    struct Case {
        const char* name;
        std::string bytes;
        size_t connectHeader; // header length by the CONNECT reader's rule (0: not ended within the bytes)
        size_t forwardingHeader; // and by the forwarding's
    };
    const std::string status = "HTTP/1.1 200 OK";
    // The CONNECT reader ends a header only on CR LF CR LF or four LF in a row; the forwarding
    // reader also takes LF LF and CR CR, so four LF end it after two. CR LF LF ends neither, and
    // both go on to the CR LF CR LF 17 bytes after the status line.
    const Case cases[] = {
        { "CR LF CR LF", status + "\r\nA: 1\r\n\r\nbody", status.size() + 10, status.size() + 10 },
        { "LF LF", status + "\nA: 1\n\nbody", 0, status.size() + 7 },
        { "CR CR", status + "\rA: 1\r\rbody", 0, status.size() + 7 },
        { "four LF", status + "\n\n\n\nbody", status.size() + 4, status.size() + 2 },
        { "CR LF LF goes on to the next end", status + "\r\nA: 1\r\n\nB: 2\r\n\r\nbody", status.size() + 17,
            status.size() + 17 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Reader reader : { Reader::Connect, Reader::Forwarding }) {
            const size_t header = reader == Reader::Connect ? c.connectHeader : c.forwardingHeader;
            // Single bytes show each line-break byte to the decoder alone, and readBody false
            // makes Done mean the header has ended.
            const auto out = run(c.bytes, false, 1, reader);
            EXPECT_EQ(out.phase, header == 0 ? Phase::Header : Phase::Done);
            // With no end found, every byte given is kept in the reply.
            EXPECT_EQ(out.reply, c.bytes.substr(0, header == 0 ? c.bytes.size() : header));
        }
    }
}

TEST(HttpReplyDecoder, BodyLimitsOfEachReader)
{
    const std::string chunked = "HTTP/1.1 407 x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 0x4E20 is 20000 bytes; with its size line and CR LF a chunk takes 20008 bytes on the wire.
    const std::string chunk20000 = "4E20\r\n" + std::string(20000, 'x') + "\r\n";
    // Chunks of 20,000 bytes whose wire size stays within 1 MiB, and one more that passes it.
    std::string within;
    // Adds chunks while they and the 5-byte zero chunk stay within kMaxDrainedBody, so within +
    // last fits and one more chunk passes it.
    while (within.size() + chunk20000.size() + 5 <= CHttpReplyDecoder::kMaxDrainedBody)
        within += chunk20000;
    const std::string last = "0\r\n\r\n";
    struct Case {
        const char* name;
        Reader reader;
        std::string bytes;
        std::string error; // empty: the reply is read whole
    };
    // The two readers bound bodies differently. CONNECT refuses any single chunk over 20000 bytes
    // as an incorrect size. Forwarding takes a 60,000-byte chunk and bounds only the whole body at
    // 1048576 bytes, refusing FFFFF as soon as its size line is read. Both refuse six size digits.
    const Case cases[] = {
        { "CONNECT: chunks up to the bound", Reader::Connect, chunked + within + last, "" },
        { "CONNECT: one chunk more", Reader::Connect, chunked + within + chunk20000 + last,
            "Proxy reply body is too large." },
        { "CONNECT: a chunk of 60,000 bytes", Reader::Connect, chunked + "EA60\r\n",
            "Proxy reply has incorrect chunk size." },
        { "forwarding: a chunk of 60,000 bytes", Reader::Forwarding,
            chunked + "EA60\r\n" + std::string(60000, 'c') + "\r\n" + last, "" },
        { "forwarding: the largest chunk", Reader::Forwarding, chunked + "FFFFF\r\n", "Proxy reply is too large." },
        { "forwarding: six digits", Reader::Forwarding, chunked + "00000A\r\n",
            "Proxy reply chunk size is too large." },
        { "forwarding: chunks up to the bound", Reader::Forwarding, chunked + within + last, "" },
        { "forwarding: one chunk more", Reader::Forwarding, chunked + within + chunk20000 + last,
            "Proxy reply is too large." },
        { "forwarding: length at the bound", Reader::Forwarding,
            "HTTP/1.1 407 x\r\nContent-Length: 1048576\r\n\r\n" + std::string(1048576, 'l'), "" },
        { "forwarding: length past the bound", Reader::Forwarding, "HTTP/1.1 407 x\r\nContent-Length: 1048577\r\n\r\n",
            "Proxy reply is too large." },
        { "forwarding: length of a header with bare LF", Reader::Forwarding,
            "HTTP/1.1 407 x\nContent-Length: 4\n\nbody", "" },
        { "forwarding: chunked with a length", Reader::Forwarding,
            "HTTP/1.1 407 x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n", "" },
        // A forwarded request's 200 is a page: its body is the reply's.
        { "forwarding: a 200's body", Reader::Forwarding, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Pieces of 2000 bytes feed the bodies of about 1 MiB in many steps, and consumed must
        // stop right before kAfter.
        const auto out = run(c.bytes + kAfter, true, 2000, c.reader);
        if (c.error.empty()) {
            EXPECT_EQ(out.phase, Phase::Done) << out.error;
            EXPECT_EQ(out.consumed, c.bytes.size());
        } else {
            EXPECT_EQ(out.phase, Phase::Error);
            EXPECT_EQ(out.error, c.error);
        }
    }
}

TEST(HttpReplyDecoder, ChunkMilestones)
{
    using Event = CHttpReplyDecoder::Event;
    // Two chunks of 0x1A and 0x10 bytes and then the zero chunk, each raising its own events.
    const std::string reply = "HTTP/1.1 407 x\r\nTransfer-Encoding: chunked\r\n\r\n1A\r\n" + std::string(0x1A, 'a')
        + "\r\n10\r\n" + std::string(0x10, 'b') + "\r\n0\r\n\r\n";
    // No reader is given, so the constructor's default reader is used.
    CHttpReplyDecoder decoder(true);
    std::vector<std::string> seen;
    decoder.SetEventSink([&seen](Event event, const std::string& text) {
        // The array is indexed by the event's numeric value, so it assumes the three events are
        // numbered 0, 1 and 2 in this order.
        const char* names[] = { "size ", "data", "chunk" };
        seen.push_back(names[static_cast<int>(event)] + text);
    });
    // Fed exactly what it wants each time, with no piece cap as in run.
    for (size_t at = 0; decoder.Wanted() > 0 && at < reply.size();) {
        const size_t n = std::min(decoder.Wanted(), reply.size() - at);
        decoder.Feed(reinterpret_cast<const uint8_t*>(reply.data()) + at, n);
        at += n;
    }
    EXPECT_EQ(decoder.GetPhase(), Phase::Done);
    // Each data chunk raises its size text, one data event and a chunk end; the zero chunk has no
    // data event.
    EXPECT_EQ(
        seen, (std::vector<std::string> { "size 1A", "data", "chunk", "size 10", "data", "chunk", "size 0", "chunk" }));
}

} // namespace
} // namespace corvantis
