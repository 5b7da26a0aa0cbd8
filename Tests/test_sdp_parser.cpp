// SDP model, line codec and the parser interface: parse/rebuild of the line
// forms, refusal of over-long input, the setters and getters, and round trips
// of built descriptions through the parser.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "Corvalent/Protocol/SdpParser.h"
#include "Ostrel/Time.h"
#include "Protocol/SdpParserInternal.h"
#include "support/LogCapture.h"

using namespace Norvi::Corvalent;

namespace {

// The reference leads into the parser's own session, so a later setter or attach call shows
// through it. A test that needs a fixed state has to copy the session, as the round trip test
// does.
sdp_session& model(CSdpParser& p) { return SdpParserAccess::session(p); }

// The built text after v=, o=, s= (the default c= and t= follow them).
std::string rebuilt(const std::string& text) {
    CSdpParser p;
    p.attach(text.c_str());
    // The text is copied into the returned string while p still exists, so the result does not
    // point into a parser that is gone.
    return p.getStream();
}

// Ends with a line end, so that a test can append further lines directly. It has no c= and no t=
// line, which is what makes the builder add the ones in kDefaults.
const std::string kHead = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=x\r\n";
// Fits only where nothing is built between the two lines. A session b= line comes out after c= and
// before t=, and a given c= line takes the place of the default, so those tests spell the expected
// text out.
const std::string kDefaults = "c=IN IP4 0.0.0.0\r\nt=0 0\r\n";

} // namespace

// ------------------------------------------------------------ line codec

TEST(SdpCodec, MinimalDescriptionIsRebuiltInTableOrderWithDefaults) {
    CSdpParser p;
    // The last line has no line end, yet it is read like the others, and the built text closes it
    // with one.
    ASSERT_EQ(p.attach("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=x\r\nm=video 0 RTP/AVP 96\r\n"
                       "a=rtpmap:96 H264/90000\r\na=control:trackID=0"),
              0);
    // The two default lines appear between s= and m=, at their place in the build order, not at
    // the end of the text.
    EXPECT_STREQ(p.getStream(), (kHead + kDefaults +
                                 "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n")
                                    .c_str());
    const sdp_media& m = model(p).media.front();
    EXPECT_EQ(m.track_id, 0);
    EXPECT_EQ(m.payload_types, std::vector<int32_t>({96}));
    EXPECT_EQ(m.port_count, 1u);
    EXPECT_EQ(m.control, "trackID=0");
}

// An IPv4 number after the slash is the TTL and a second one the address count. A TTL without a
// count means one address, while an address with no slash at all leaves both fields at 0, so a
// count of 0 marks a plain address.
TEST(SdpCodec, ConnectionLines) {
    struct Case {
        const char* line;
        int ttl;
        int count;
        const char* rebuilt;
    };
    // The builder writes a count only above 1: an IPv6 address with /1 is kept as count 1 but
    // comes out without the suffix, and /127 gains no /1.
    const Case cases[] = {
        {"c=IN IP4 224.2.1.1/127/3", 127, 3, "c=IN IP4 224.2.1.1/127/3"},
        {"c=IN IP4 224.2.1.1/127", 127, 1, "c=IN IP4 224.2.1.1/127"},
        {"c=IN IP4 10.1.1.1", 0, 0, "c=IN IP4 10.1.1.1"},
        // IPv6 multicast: the number is the address count, there is no TTL.
        {"c=IN IP6 FF15::101/3", 0, 3, "c=IN IP6 FF15::101/3"},
        {"c=IN IP6 FF15::101/1", 0, 1, "c=IN IP6 FF15::101"},
        {"c=IN IP6 ::1", 0, 0, "c=IN IP6 ::1"},
        // A tab ends the address as a blank does (the rebuilt line reads back the same).
        {"c=IN IP4 10.1.1.1\t x", 0, 0, "c=IN IP4 10.1.1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CSdpParser p;
        p.attach((kHead + c.line + "\r\n").c_str());
        // Stops the test here when the line was refused, since front() on an empty list is
        // undefined.
        ASSERT_EQ(model(p).conns.size(), 1u);
        EXPECT_EQ(model(p).conns.front().ttl, c.ttl);
        EXPECT_EQ(model(p).conns.front().addr_count, c.count);
        // The c= line from the input replaces the default one, so only the default t= line is
        // added.
        EXPECT_STREQ(p.getStream(), (kHead + c.rebuilt + "\r\nt=0 0\r\n").c_str());
    }
}

// Numeric formats go to payload_types, while the rebuilt line keeps all formats. For "stream 107"
// the numbers are just {107}, so a position in payload_types need not be the position in the
// format list.
TEST(SdpCodec, MediaLines) {
    struct Case {
        const char* line;
        unsigned port;
        unsigned count;
        std::vector<int32_t> pts;
        const char* rebuilt;
    };
    // A port count of 0 is raised to 1, and a count of 1 is not written, so 5000/0 comes out as
    // 5000. Repeated blanks between formats count as one and add no empty format.
    const Case cases[] = {
        {"m=audio 5000/2 RTP/AVP 0 8", 5000, 2, {0, 8}, "m=audio 5000/2 RTP/AVP 0 8"},
        {"m=audio 5000/0 RTP/AVP 0", 5000, 1, {0}, "m=audio 5000 RTP/AVP 0"},
        {"m=video 0 RTP/AVP 96 97  98", 0, 1, {96, 97, 98}, "m=video 0 RTP/AVP 96 97 98"},
        {"m=application 9 TCP/RTP/AVP stream 107", 9, 1, {107}, "m=application 9 TCP/RTP/AVP stream 107"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CSdpParser p;
        p.attach((kHead + c.line + "\r\n").c_str());
        ASSERT_EQ(p.getMediaTotal(), 1);
        const sdp_media& m = model(p).media.front();
        EXPECT_EQ(m.port, c.port);
        EXPECT_EQ(m.port_count, c.count);
        EXPECT_EQ(m.payload_types, c.pts);
        EXPECT_STREQ(p.getStream(), (kHead + kDefaults + c.rebuilt + "\r\n").c_str());
    }
}

// Refusing an m= line does not refuse the lines below it. Here the rtpmap meant for video ends up
// in the audio section, so a caller cannot assume that a section's attributes were written under
// its own m= line.
TEST(SdpCodec, MediaLineWithoutFormatsAddsNoSectionAndLinesGoToTheSectionBefore) {
    CSdpParser p;
    p.attach((kHead + "m=audio 0 RTP/AVP 0\r\nm=video 0 RTP/AVP\r\na=rtpmap:96 H264/90000\r\n").c_str());
    ASSERT_EQ(p.getMediaTotal(), 1);
    EXPECT_STREQ(p.getMediaAttrByIndex(0, "rtpmap"), "96 H264/90000");
}

// These two kinds keep the first line, unlike s= or u=, where the last one wins. One z= line holds
// time and offset pairs, so "100 -1h 200 0" gives two zones, and the second z= line adds none to
// them.
TEST(SdpCodec, FirstInfoAndFirstZoneLineWin) {
    CSdpParser p;
    p.attach((kHead + "z=100 -1h 200 0\r\nz=300 1h\r\nm=video 0 RTP/AVP 96\r\ni=first\r\ni=second\r\n").c_str());
    EXPECT_EQ(model(p).media.front().info, "first");
    ASSERT_EQ(model(p).zones.size(), 2u);
    EXPECT_EQ(model(p).zones.back().time, 200u);
    EXPECT_STREQ(model(p).zones.back().offset, "0");
    const std::string out = p.getStream();
    EXPECT_NE(out.find("\r\nz=100 -1h 200 0\r\n"), std::string::npos) << out;
}

// A value exists only after a colon. An attribute whose value is empty is built without the colon,
// so "a=empty:" and "a=empty" end up as the same model and the same text.
TEST(SdpCodec, AttributeForms) {
    CSdpParser p;
    p.attach((kHead + "a=recvonly\r\na=x y z\r\na=tool:libavformat 59\r\na=empty:\r\n").c_str());
    const auto& a = model(p).attributes;
    ASSERT_EQ(a.size(), 4u);
    auto it = a.begin();
    EXPECT_STREQ(it->name, "recvonly");
    EXPECT_EQ(it->value, "");
    ++it;
    EXPECT_STREQ(it->name, "x");  // a name ended by a blank has no value
    EXPECT_EQ(it->value, "");
    ++it;
    EXPECT_EQ(it->value, "libavformat 59");
    const std::string out = p.getStream();
    EXPECT_NE(out.find("a=recvonly\r\na=x\r\na=tool:libavformat 59\r\na=empty\r\n"), std::string::npos) << out;
}

// The id is the number after trackID= anywhere in the control text. Without that word, or without
// digits after it, the id is -1, which leaves 0 usable as a real id. The control text itself is
// kept unchanged, including its case.
TEST(SdpCodec, ControlGivesTrackIdWithoutRegardToCase) {
    struct Case {
        const char* control;
        int id;
    };
    const Case cases[] = {{"rtsp://h/p/TRACKID=5", 5}, {"trackID=3", 3}, {"*", -1}, {"trackID=x", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        CSdpParser p;
        p.attach((kHead + "m=video 0 RTP/AVP 96\r\na=control:" + c.control + "\r\n").c_str());
        EXPECT_EQ(model(p).media.front().track_id, c.id);
        EXPECT_EQ(p.getTrackIdByURL(c.control), c.id);
        EXPECT_STREQ(p.getMediaURLByIndex(0), c.control);
    }
}

// The build order is fixed and does not follow the input: the session key comes after t= and
// before the first m=, while a media key comes after that section's attributes. A second k= line
// in a section leaves the first key in place.
TEST(SdpCodec, KeyOfAMediaSectionIsBuiltAfterItsAttributes) {
    CSdpParser p;
    p.attach((kHead + "k=clear:abc\r\nm=video 0 RTP/AVP 96\r\nk=prompt\r\nk=clear:second\r\na=sendonly\r\n").c_str());
    EXPECT_STREQ(model(p).key.method, "clear");
    EXPECT_EQ(model(p).key.data, "abc");
    EXPECT_STREQ(model(p).media.front().key.method, "prompt");
    const std::string out = p.getStream();
    EXPECT_NE(out.find("t=0 0\r\nk=clear:abc\r\nm=video 0 RTP/AVP 96\r\na=sendonly\r\nk=prompt\r\n"),
              std::string::npos)
        << out;
}

// A blank line does not end the description: b= and m= below it are still read. Line letters are
// matched in lower case only, and b= is moved up between the default c= and t= lines.
TEST(SdpCodec, UnsupportedLettersAndBlankLinesAreDropped) {
    const std::string out =
        rebuilt(kHead + "r=7d 1h 0 25h\r\nX=upper\r\n\r\n   \r\nq=other\r\nb=AS:128\r\nm=audio 0 RTP/AVP 0\r\n");
    EXPECT_EQ(out, kHead + "c=IN IP4 0.0.0.0\r\nb=AS:128\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n");
}

TEST(SdpCodec, BareLineFeedsAreLinesToo) {
    CSdpParser p;
    p.attach("v=0\no=- 1 1 IN IP4 10.0.0.1\ns=x\nm=video 0 RTP/AVP\na=rtpmap:96 H264/90000\n"
             "m=audio 0 RTP/AVP 0\na=sendonly\n");
    // The m= line without formats must not take the next line as its formats.
    ASSERT_EQ(p.getMediaTotal(), 1);
    // The attribute below the refused m= line has no section before it, so it goes to the session,
    // and the audio section is the first one.
    EXPECT_STREQ(model(p).media.front().media, "audio");
    EXPECT_EQ(model(p).attributes.size(), 1u);
    EXPECT_STREQ(model(p).attributes.front().name, "rtpmap");
}

// The default session id comes from the current time in seconds plus a fixed offset. Reading the
// clock before and after the call gives bounds that hold even when the second changes in between.
TEST(SdpCodec, NullTextLeavesTheDefaultSession) {
    CSdpParser p;
    const uint64_t before = Norvi::Ostrel::CTime::getCurrentMilliSecond() / 1000 + 2208988800ull;
    EXPECT_EQ(p.attach(nullptr), 0);
    const uint64_t after = Norvi::Ostrel::CTime::getCurrentMilliSecond() / 1000 + 2208988800ull;
    const sdp_origin& o = model(p).origin;
    EXPECT_GE(o.sess_id, before);
    EXPECT_LE(o.sess_id, after);
    // The id differs on each run, so the expected text is made from the values found in the model.
    // What is checked is the form of the line and the defaults around it.
    char expect[256];
    std::snprintf(expect, sizeof(expect),
                  "v=0\r\no=- %" PRIu64 " %" PRIu64 " IN IP4 0.0.0.0\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n",
                  o.sess_id, o.sess_version);
    EXPECT_STREQ(p.getStream(), expect);
}

// The lines v=, o=, s= and u= hold one value and the last readable line wins, while e= and t= add
// an entry per line. The broken o= line is dropped whole, so user b from the line before it stays.
TEST(SdpCodec, LaterLinesReplaceOrAccumulate) {
    CSdpParser p;
    p.attach("v=0\r\nv=1\r\no=a 1 1 IN IP4 1.1.1.1\r\no=b 2 2 IN IP4 2.2.2.2\r\no=broken x\r\ns=one\r\ns=two\r\n"
             "u=http://a\r\nu=http://b\r\ne=a@b\r\ne=c@d\r\np=1\r\nt=1 2\r\nt=3 4\r\n");
    const sdp_session& s = model(p);
    EXPECT_EQ(s.version, 1u);
    EXPECT_STREQ(s.origin.user, "b");
    EXPECT_STREQ(s.name, "two");
    EXPECT_EQ(s.uri, "http://b");
    EXPECT_EQ(s.emails.size(), 2u);
    EXPECT_EQ(s.times.size(), 2u);
}

// ------------------------------------------------------------ input from outside

TEST(SdpInput, OverLongFieldsAreRefusedNotCut) {
    // Each of these is longer than the field it is aimed at. The name, for example, has 40
    // characters against a limit of 32, the figure the setter reports in its log.
    const std::string longName(40, 'n');
    const std::string longType(20, 't');
    const std::string longAttr(40, 'a');
    CSdpParser p;
    // A refusal costs just the line it happens in. The m= line after four refused ones still opens
    // a section, and only that section's c= line, with a TTL of 300 where 255 is the largest 8-bit
    // value, is dropped.
    p.attach((kHead + "s=" + longName + "\r\nc=" + longType + " IP4 1.2.3.4\r\nb=" + longType + ":5\r\n" +
              "a=" + longAttr + ":v\r\nm=video 0 RTP/AVP 96\r\nc=IN IP4 1.2.3.4/300\r\n")
                 .c_str());
    const sdp_session& s = model(p);
    EXPECT_STREQ(s.name, "x");  // the earlier s= stays; nothing cut into the field
    EXPECT_TRUE(s.conns.empty());
    EXPECT_TRUE(s.bandwidths.empty());
    EXPECT_TRUE(s.attributes.empty());
    ASSERT_EQ(s.media.size(), 1u);
    EXPECT_TRUE(s.media.front().conns.empty());  // a TTL beyond 8 bits is not wrapped
}

// Tests both sides of the limit: a value of exactly kSdpTextMax characters is kept whole, and one
// character more drops the whole attribute. The attribute after it shows that reading goes on at
// the next line.
TEST(SdpInput, TextsUpToTheLimitRoundTripAndLongerOnesAreRefused) {
    const std::string fits(kSdpTextMax, 'f');
    const std::string tooLong(kSdpTextMax + 1, 'g');
    CSdpParser p;
    p.attach((kHead + kDefaults + "m=video 0 RTP/AVP 96\r\na=fmtp:" + fits + "\r\na=fmtp:" + tooLong +
              "\r\na=next\r\n")
                 .c_str());
    const auto& attrs = model(p).media.front().attributes;
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_EQ(attrs.front().value, fits);
    EXPECT_STREQ(attrs.back().name, "next");

    // The whole line comes out again and reads back the same.
    CSdpParser q;
    // The first parser must outlive this call, because the text passed in is its own built text.
    // Comparing the models finds a lost character in any field, not only in the long one.
    q.attach(p.getStream());
    EXPECT_TRUE(model(q) == model(p));
}

// Each refused call is followed by a look at the old value, so a setter has to check the length
// before it writes. A field that was half written and then reported as -1 would fail here.
TEST(SdpInput, SettersRefuseWhatDoesNotFitAndChangeNothing) {
    corvalent_test::LogCapture logs;
    CSdpParser p;
    const std::string name40(40, 'n');
    EXPECT_EQ(p.addName(name40.c_str()), -1);
    EXPECT_STREQ(p.getName(), "-");
    EXPECT_GE(logs.countContaining("src(40) larger than max(32)"), 1u);
    // An address of 64 characters is the shortest one refused; the setter test further down stores
    // one of 63.
    EXPECT_EQ(p.addOrigin("-", 1, 2, "IN", "IP4", std::string(64, '1').c_str()), -1);
    EXPECT_STREQ(model(p).origin.addr, "0.0.0.0");
    // Attribute values have a limit of their own, far above that of the fixed fields. A refused
    // attribute must leave no entry behind, not even one with an empty value.
    const std::string value7000(7000, 'v');
    EXPECT_EQ(p.addAttributeToSession("big", value7000.c_str()), -1);
    EXPECT_TRUE(model(p).attributes.empty());
    EXPECT_EQ(p.addMedia("video", 0, 1, "RTP/AVP", "96", 0), 0);
    EXPECT_EQ(p.setMediaProtocol(0, std::string(32, 'P').c_str()), -1);
    EXPECT_STREQ(p.getMediaProtocol(0), "RTP/AVP");
}

// Both results are held at the same time before either is compared. With one buffer shared by all
// parsers, the second call would overwrite the first result.
TEST(SdpInput, SourceFilterResultBelongsToEachParser) {
    CSdpParser a, b;
    a.attach((kHead + "a=source-filter: incl IN IP4 232.3.4.5 192.0.2.10\r\n").c_str());
    b.attach((kHead + "m=video 0 RTP/AVP 96\r\na=source-filter:incl IN IP4 232.3.4.5 198.51.100.7 198.51.100.8\r\n")
                 .c_str());
    // Index -1 asks for the session's own attributes, and 0 and up for a media section. The blank
    // after the colon is optional, and the first of several sources is returned.
    const char* ra = a.getSourceFilterUnicastAddr(-1);
    const char* rb = b.getSourceFilterUnicastAddr(0);
    ASSERT_NE(ra, nullptr);
    ASSERT_NE(rb, nullptr);
    EXPECT_STREQ(ra, "192.0.2.10");  // still a's, after b's call
    EXPECT_STREQ(rb, "198.51.100.7");
    // There is no section 3, and the answer is a null pointer, not an empty string, so callers
    // must test it before use.
    EXPECT_EQ(b.getSourceFilterUnicastAddr(3), nullptr);
}

// Attach returns 0 for every text here, even for an empty one, so its result does not tell whether
// a line was accepted. A caller has to look at what was stored, such as the media total.
TEST(SdpInput, HostileTextsKeepTheParserWithinItsInput) {
    const char* texts[] = {
        "",
        "=",
        "v=",
        "o=",
        "c=IN IP4 /",
        "c=IN IP4 1.2.3.4/",
        "c=IN IP4 1.2.3.4/99999999999999",
        "b=:",
        "b=AS:99999999999999999999999",
        "t=1",
        "z=1 ",
        "k=:",
        "a=:",
        "a=control:trackID=99999999999",
        "m=",
        "m=video",
        "m=video 0",
        "m=video 0/",
        "m=video 99999999999 RTP/AVP 96",
        "m=video 0 RTP/AVP 96 ",
        "m=video 0 RTP/AVP 2147483648",
        "\r\r\r\n\n\n",
        "a=rtpmap:96",
    };
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        CSdpParser p;
        std::string s = std::string(t);
        EXPECT_EQ(p.attach(s.c_str()), 0);
        p.getStream();
        // The getters run whether or not a section exists, and their results are not compared.
        // This part passes when each call returns, which covers the getters on empty or partly
        // filled models.
        int media = 0;
        p.getVideoSubType(media);
        p.getAudioChannelTotal(0);
        p.getSampleRate(0);
        char name[16];
        p.getPayloadName(0, 0, name, sizeof(name));
        RangeInfo r;
        p.getRange(r);
    }
    CSdpParser p;
    // 2147483648 is one more than an int32_t can hold and would turn negative if it were forced
    // in. It is left out of the payload numbers while 96 behind it is still taken. The line also
    // shows that m= is read without v=, o= and s= before it.
    p.attach("m=video 0 RTP/AVP 2147483648 96");
    ASSERT_EQ(p.getMediaTotal(), 1);
    EXPECT_EQ(model(p).media.front().payload_types, std::vector<int32_t>({96}));  // no wrapped number
}

TEST(SdpInput, BuiltTextReadsBackToItself) {
    // Odd but readable lines: whatever the first parse kept must come out the
    // same after a second round.
    const char* texts[] = {
        "c=IN IP6=x:1 H2 FF15::101/3\r\n",
        "c=IN IP6 F5F1::/101/3\r\nc=IN IP-i0 0\r\nc=IN IN IP6\r\n",
        "c=IN IP4 1.2.3.4 x/5\r\n",
        "c=IN IP4 224.0.0.1/5/-3\r\nc=IN IPX a/7\r\nc=IN IP4 \r\n",
        "m=video 0 RTP/AVP 96:x 97\r\n",
        "v=-1\r\nb=A S:5\r\nk=x=y:z\r\na=n: v\r\na=x\ty:v\r\n",
        "z=1 a 2\r\nt=1 2 3\r\ns=a\rb\r\n",
        " v=1\r\ni=x\r\nm=audio 0 RTP/AVP 0\r\nu=http://a\r\ni=media\r\n",
        // Tabs after a field: none is kept to be dropped from a rebuilt line's end.
        "c=IN \tIP6 FF1:m\t 5:IN\r\n",
        "a=sourc\xc3\xa9p\t I\r\n",
        "o=-\t1 1 IN IP4 1.2.3.4\t\tx\r\n",
    };
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        CSdpParser a;
        a.attach((kHead + t).c_str());
        // Compared with the first built text and not with the input, because the first parse may
        // drop parts of a line. After that nothing may change any more: text that was built once
        // must parse and build to itself.
        const std::string first = a.getStream();
        CSdpParser b;
        b.attach(first.c_str());
        EXPECT_EQ(std::string(b.getStream()), first);
    }
}

// ------------------------------------------------------------ setters

TEST(SdpSetters, OriginTakesALongAddressAndRefusesAnEmptyType) {
    // A written o= line separates its six fields by blanks, so an empty type could not be told
    // from a missing field when read back. That is why it is refused even though it would fit.
    CSdpParser p;
    EXPECT_EQ(p.addOrigin("-", 1, 2, "IN", "IP6", "2001:db8::1"), 0);
    EXPECT_NE(std::string(p.getStream()).find("o=- 1 2 IN IP6 2001:db8::1\r\n"), std::string::npos);
    EXPECT_EQ(p.addOrigin("-", 1, 2, "IN", "IP6", std::string(63, 'a').c_str()), 0);
    EXPECT_EQ(std::strlen(model(p).origin.addr), 63u);
    EXPECT_EQ(p.addOrigin("-", 1, 2, "IN", "", "1.2.3.4"), -1);
}

TEST(SdpSetters, AttributeUniqueness) {
    CSdpParser p;
    // addAttributeToSession keeps a name unique by replacing its value. The Ex form with false as
    // its last argument appends instead, and the index of getSessionAttr then selects among equal
    // names in the order they were added.
    EXPECT_EQ(p.addAttributeToSession("range", "npt=0-"), 0);
    EXPECT_EQ(p.addAttributeToSession("range", "npt=5-"), 0);
    EXPECT_EQ(p.getSessionAttrNum("range"), 1);
    EXPECT_STREQ(p.getSessionAttribute("range"), "npt=5-");
    EXPECT_EQ(p.addAttributeToSessionEx("tool", "a", false), 0);
    EXPECT_EQ(p.addAttributeToSessionEx("tool", "b", false), 0);
    EXPECT_EQ(p.getSessionAttrNum("tool"), 2);
    EXPECT_STREQ(p.getSessionAttr("tool", 1), "b");
    // A null value removes instead of adding: of the entries a and b the first goes and b stays.
    // An empty string is different, as it adds an attribute without a value.
    EXPECT_EQ(p.addAttributeToSession("tool", nullptr), 0);
    EXPECT_EQ(p.getSessionAttrNum("tool"), 1);
    EXPECT_STREQ(p.getSessionAttr("tool", 0), "b");
    EXPECT_EQ(p.addAttributeToSession("", "x"), -1);
}

TEST(SdpSetters, AddMediaBuildsControlAndRefusesBadTrackIds) {
    corvalent_test::LogCapture logs;
    CSdpParser p;
    EXPECT_EQ(p.addMedia("video", 0, 1, "RTP/AVP", "96", 0), 0);
    const std::string out = p.getStream();
    EXPECT_NE(out.find("m=video 0 RTP/AVP 96\r\na=control:trackID=0\r\n"), std::string::npos) << out;
    // addMedia stores the format text but no payload numbers, so both getters find nothing
    // although the m= line shows 96. Parsing the built text is what fills the numbers.
    EXPECT_EQ(p.getPayloadNum(0), 0u);
    EXPECT_EQ(p.getPayloadType(0), -1);
    EXPECT_EQ(logs.countContaining("ptindex invalid, ptsize: 0"), 1u);
    // The track id is checked before a section is added: 8 is refused and the total is still 1
    // afterwards.
    EXPECT_EQ(p.addMedia("video", 0, 1, "RTP/AVP", "96", 8), -1);
    EXPECT_EQ(logs.countContaining("CSdpParser::addMedia error, track id=8"), 1u);
    // The control attribute is derived from the track id, and setting it by hand would let the two
    // disagree. Changing the id through modifyMedia is the way to change it, and that rewrites the
    // text to trackID=3.
    EXPECT_EQ(p.addAttributeToMedia(0, "control", "x"), -1);
    EXPECT_EQ(p.getMediaTotal(), 1);

    EXPECT_EQ(p.modifyMedia(0, "audio", 5000, 2, "RTP/AVP", "0 8", 3), 0);
    EXPECT_STREQ(p.getMediaAttrByIndex(0, "control"), "trackID=3");
    EXPECT_EQ(p.getTrackIdByURL("trackID=3"), 3);
    EXPECT_NE(std::string(p.getStream()).find("m=audio 5000/2 RTP/AVP 0 8\r\n"), std::string::npos);
    EXPECT_EQ(p.modifyMedia(1, "audio", 5000, 2, "RTP/AVP", "0", 3), -1);
    // Deleting the only section leaves the list empty, so the same index is out of range for the
    // second call.
    EXPECT_EQ(p.delMedia(0), 0);
    EXPECT_EQ(p.delMedia(0), -1);
}

TEST(SdpSetters, RangesAreWrittenAndReadBack) {
    CSdpParser p;
    RangeInfo npt;
    npt.type = RangeInfo::rangeTypeNpt;
    npt.value.npt.start = 10.0;
    // A negative end means open and leaves the text after the dash empty. Reading such a text
    // gives 0.0 as the end, so the -1.0 does not come back and a reader must treat 0 as open.
    npt.value.npt.end = -1.0;
    ASSERT_EQ(p.setRange(npt), 0);
    EXPECT_STREQ(p.getSessionAttribute("range"), "npt=10.000000-");
    RangeInfo r;
    ASSERT_EQ(p.getRange(r), 0);
    EXPECT_EQ(r.type, 0u);
    EXPECT_DOUBLE_EQ(r.value.npt.start, 10.0);
    EXPECT_DOUBLE_EQ(r.value.npt.end, 0.0);

    RangeInfo bytes;
    bytes.type = RangeInfo::rangeTypeByte;
    bytes.value.byte.start = 0;
    // For byte ranges the largest 64-bit value marks the open end, since 0 is a valid position.
    // Each setRange call replaces the range before it, so there is one range attribute to read.
    bytes.value.byte.end = UINT64_MAX;
    ASSERT_EQ(p.setRange(bytes), 0);
    EXPECT_STREQ(p.getSessionAttribute("range"), "byte=0-");

    RangeInfo clock;
    clock.type = RangeInfo::rangeTypeClock;
    clock.value.clock.start = RangeClockTime{2020, 1, 2, 3, 4, 5, 6};
    // An end with all fields 0 is written as open and read back with year 0. The fraction has two
    // digits, so 6 hundredths become .06 and not .6, which would be 60 hundredths.
    clock.value.clock.end = RangeClockTime{0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(p.setRange(clock), 0);
    EXPECT_STREQ(p.getSessionAttribute("range"), "clock=20200102T030405.06Z-");
    ASSERT_EQ(p.getRange(r), 0);
    EXPECT_EQ(r.value.clock.start.hundredths, 6);
    EXPECT_EQ(r.value.clock.end.year, 0);

    // Written in the fixed form seen above, 1e300 has 301 digits before the point.
    RangeInfo huge;
    huge.type = RangeInfo::rangeTypeNpt;
    huge.value.npt.start = 1e300;  // more digits than the text holds: refused, not cut
    huge.value.npt.end = -1.0;
    EXPECT_EQ(p.setRange(huge), -1);
    RangeInfo bad;
    bad.type = 4;
    EXPECT_EQ(p.setRange(bad), -1);
}

// A range in a unit that cannot be read does not end the search: the smpte attribute is passed
// over and the clock one after it is used.
TEST(SdpGetters, ClockAndOtherRanges) {
    CSdpParser p;
    p.attach((kHead + "a=range:smpte=0-\r\na=range:clock=20200102T030405Z-20200102T040000Z\r\n").c_str());
    RangeInfo r;
    ASSERT_EQ(p.getRange(r), 0);
    EXPECT_EQ(r.type, 1u);
    const RangeClockTime& s = r.value.clock.start;
    const RangeClockTime& e = r.value.clock.end;
    // Packs three fields into one number to compare them at once: 2020 * 10000 + 1 * 100 + 2 is
    // 20200102. In the same way 3, 4 and 5 give 30405, without a leading zero.
    EXPECT_EQ(s.year * 10000 + s.month * 100 + s.day, 20200102);
    EXPECT_EQ(s.hour * 10000 + s.minute * 100 + s.second, 30405);
    EXPECT_EQ(s.hundredths, 0);
    EXPECT_EQ(e.year * 10000 + e.month * 100 + e.day, 20200102);
    EXPECT_EQ(e.hour * 10000 + e.minute * 100 + e.second, 40000);

    CSdpParser q;
    q.attach((kHead + "a=range:smpte=0-\r\n").c_str());
    EXPECT_EQ(q.getRange(r), -1);
    // The type is written even when the call fails: it was 1 from the call before and is 6 now.
    // Callers must go by the return value before they use the rest of the structure.
    EXPECT_EQ(r.type, 6u);
    q.attach((kHead + "a=range:clock=2020\r\n").c_str());
    EXPECT_EQ(q.getRange(r), -1);
    q.attach((kHead + "a=range:byte=100-200\r\n").c_str());
    ASSERT_EQ(q.getRange(r), 0);
    EXPECT_EQ(r.value.byte.start, 100u);
    EXPECT_EQ(r.value.byte.end, 200u);
}

// ------------------------------------------------------------ getters

TEST(SdpGetters, MikeyMessageNeedsRoomForItsNul) {
    corvalent_test::LogCapture logs;
    CSdpParser p;
    p.attach((kHead + "a=key-mgmt:mikey QUJD\r\n").c_str());
    char buf[32];
    // The length is both input and output. The room asked for covers the whole value "mikey QUJD",
    // 10 characters, plus the NUL, so 10 is refused and 11 is enough. Afterwards it holds 4, the
    // length of the message without the NUL.
    unsigned int len = 10;
    EXPECT_EQ(p.getMikeyMessage(buf, len), -1);
    EXPECT_EQ(logs.countContaining("lower buffer length, actual:10 need:10"), 1u);
    len = 11;
    ASSERT_EQ(p.getMikeyMessage(buf, len), 0);
    EXPECT_STREQ(buf, "QUJD");
    EXPECT_EQ(len, 4u);
    CSdpParser q;
    q.attach((kHead + "a=key-mgmt:mik\r\n").c_str());
    // Set again because the successful call before left 4 in it, which would make this call fail
    // for lack of room instead.
    len = sizeof(buf);
    EXPECT_EQ(q.getMikeyMessage(buf, len), -1);  // shorter than the method word: no message
}

// Kind 0 comes with a name and kind 2 with none. In the second row the x- attribute gives RTP, and
// the QV in the other spelling is not used any more. The payload kind is read from separate
// attributes and does not depend on the packet kind.
TEST(SdpGetters, PacketKinds) {
    struct Case {
        const char* attrs;
        int kind;
        const char* name;
        int rtpKind;
    };
    const Case cases[] = {
        {"a=x-packetization-supported:IV\r\n", 0, "IV", 0},
        {"a=x-packetization-supported:RTP\r\na=packetization-supported:QV\r\n", 2, "", 0},
        {"a=packetization-supported:QV\r\na=rtppayload-supported:QV\r\n", 0, "QV", 1},
        {"a=x-rtppayload-supported:PV\r\n", 2, "", 1},
        {"", 2, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attrs);
        CSdpParser p;
        p.attach((kHead + c.attrs).c_str());
        // Zeroed so that the empty name expected for kind 2 holds even when the call does not
        // touch the buffer.
        char name[8] = {};
        EXPECT_EQ(p.getPacketType(name, sizeof(name)), c.kind);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(p.getRtpPayloadType(), c.rtpKind);
    }
}

TEST(SdpGetters, FrameRate) {
    struct Case {
        const char* attr;
        int rounded;
        int checked;
        float fps;
        int pt;  // the video section's when a rate was read, else the first section's
    };
    // Rates of 0 and 250 are numbers but out of range, so the rate falls back to 30 while the
    // payload type is still the video one, 96. With nan or no attribute no rate was read, and the
    // type comes from the first section, 8.
    const Case cases[] = {{"a=framerate:25.5\r\n", 26, 0, 25.5f, 96},
                          {"a=framerate:0\r\n", 30, -1, 30.0f, 96},
                          {"", 30, -1, 30.0f, 8},
                          {"a=framerate:nan\r\n", 30, -1, 30.0f, 8},
                          {"a=framerate:250\r\n", 30, -1, 30.0f, 96}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attr);
        CSdpParser p;
        p.attach((kHead + "m=audio 0 RTP/AVP 8\r\nm=video 0 RTP/AVP 96\r\n" + c.attr).c_str());
        int pt = -1;
        // This form returns the rounded rate, 25.5 giving 26, and cannot report the fallback. The
        // second form does so with -1 while it still stores 30 as the rate.
        EXPECT_EQ(p.getfps(pt), c.rounded);
        EXPECT_EQ(pt, c.pt);
        float fps = 0;
        EXPECT_EQ(p.getfps(pt, fps, true), c.checked);
        EXPECT_FLOAT_EQ(fps, c.fps);
    }
}

TEST(SdpGetters, RtpmapReadings) {
    CSdpParser p;
    p.attach((kHead +
              "m=audio 0 RTP/AVP 97 0\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\na=rtpmap:0 PCMU/8000\r\n"
              "a=fmtp:97 config=1190\r\na=sendonly\r\na=ssrc:1234 cname:x\r\n"
              "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n")
                 .c_str());
    // The second argument is the position in the m= line, not the payload number: position 0 is 97
    // and position 1 is 0. A missing channel part counts as one channel, and the video section
    // gives -1.
    EXPECT_EQ(p.getAudioChannelTotal(0), 2);
    EXPECT_EQ(p.getAudioChannelTotal(0, 1), 1);
    EXPECT_EQ(p.getAudioChannelTotal(1), -1);
    char name[32];
    EXPECT_EQ(p.getPayloadName(0, 0, name, sizeof(name)), 13);
    EXPECT_STREQ(name, "MPEG4-GENERIC");
    // The buffer is emptied on refusal, so the name from the call before cannot be mistaken for a
    // new result. The 13 characters would not fit in 8.
    EXPECT_EQ(p.getPayloadName(0, 0, name, 8), -1);  // does not fit: refused, not cut
    EXPECT_STREQ(name, "");
    // Here the last number is the payload type 0, which stands second in the m= line, so the name
    // is PCMU and not the first entry's.
    EXPECT_EQ(p.getPayloadNameByType(0, 0, name, sizeof(name)), 4);
    EXPECT_STREQ(name, "PCMU");
    EXPECT_EQ(p.getPayloadTypeByName(0, "PCMU", 4), 0);
    // The name must match as a whole: PCM is only the beginning of PCMU and finds nothing.
    EXPECT_EQ(p.getPayloadTypeByName(0, "PCM", 3), -1);
    EXPECT_EQ(p.getSampleRateByName(0, "MPEG4-GENERIC", 13), 48000);
    EXPECT_EQ(p.getSampleRate(0), 48000);
    EXPECT_EQ(p.getSampleRate(0, 1), 8000);
    EXPECT_EQ(p.getSampleRateByType(1, 96), 90000);
    EXPECT_EQ(p.getSampleRate(0, 2), -1);
    // The returned text is the whole attribute value, so it still starts with the payload number
    // that was used for the search.
    EXPECT_STREQ(p.getMediaFmtpByPayload(0, 97), "97 config=1190");
    EXPECT_EQ(p.getMediaFmtpByPayload(0, 9), nullptr);
    EXPECT_STREQ(p.getMediaSsrc(0), "1234 cname:x");
    EXPECT_EQ(p.getSendRecvAttr(0), CSdpParser::sdpSendOnly);
    // A section without a direction attribute counts as send and receive, while an index without a
    // section has its own result, so the two cases can be told apart.
    EXPECT_EQ(p.getSendRecvAttr(1), CSdpParser::sdpSendRecv);
    EXPECT_EQ(p.getSendRecvAttr(2), CSdpParser::sdpNoMedia);
    int media = -1;
    // The section is found by its media kind and its index is returned through the argument, which
    // starts at -1 here to show that it was written.
    EXPECT_EQ(p.getAudioSubType(media), 2);
    EXPECT_EQ(media, 0);
    EXPECT_EQ(p.getVideoSubType(media), 0);
    EXPECT_EQ(media, 1);
    EXPECT_EQ(p.getMediaTypeByIndex(0), 0);
    EXPECT_EQ(p.getMediaTypeByIndex(1), 1);
    EXPECT_EQ(p.getMediaTypeByIndex(2), 5);
    std::list<std::string> formats;
    EXPECT_EQ(p.getAllPayloadType(0, formats), 0);
    EXPECT_EQ(formats, std::list<std::string>({"97", "0"}));
}

// The codes are separate per media kind, so 0 means one thing from the video getter and another
// from the audio one. Names match without regard to case, and SVAC2 must not be taken for SVAC,
// whose name it starts with.
TEST(SdpGetters, SubTypeTable) {
    struct Case {
        const char* media;
        const char* rtpmap;
        int result;
    };
    const Case cases[] = {
        {"video", "96 h264/90000", 0},   {"video", "96 MP4V-ES/90000", 1}, {"video", "96 H265/90000", 2},
        {"video", "96 SVAC2/90000", 5},  {"video", "96 SVAC/90000", 3},    {"video", "32 MPV/90000", 4},
        {"video", "96 VP8/90000", 7},    {"audio", "0 PCMU/8000", 0},      {"audio", "8 PCMA/8000", 1},
        {"audio", "97 MP4A-LATM/90000", 2}, {"audio", "14 MPA/90000", 3},  {"audio", "111 opus/48000/2", 4},
        {"audio", "9 G722/8000", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rtpmap);
        CSdpParser p;
        // The format is 96 in each row, also where the rtpmap gives another number such as 32 or
        // 8. The sub type is thus read from the rtpmap without a match against the m= line.
        p.attach((kHead + "m=" + c.media + " 0 RTP/AVP 96\r\na=rtpmap:" + c.rtpmap + "\r\n").c_str());
        int media = -1;
        const int r = std::strcmp(c.media, "video") == 0 ? p.getVideoSubType(media) : p.getAudioSubType(media);
        EXPECT_EQ(r, c.result);
    }
}

TEST(SdpSetters, RtpmapRewriteKeepsTheChannelCount) {
    CSdpParser p;
    p.attach((kHead + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                      "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 opus/48000/2\r\n")
                 .c_str());
    // A type or rate of -1 and a null name mean "keep". The new number has to reach the payload
    // list, the rtpmap and the m= line together, because a section whose m= line and rtpmap
    // disagree would no longer describe its format.
    ASSERT_TRUE(p.modifyRtpMapAttribute(0, 0, 98, nullptr, -1));
    EXPECT_EQ(p.getPayloadType(0), 98);
    EXPECT_STREQ(p.getMediaAttrByIndex(0, "rtpmap"), "98 H264/90000");
    EXPECT_NE(std::string(p.getStream()).find("m=video 0 RTP/AVP 98\r\n"), std::string::npos);

    ASSERT_TRUE(p.modifyRtpMapAttribute(1, 0, 111, nullptr, -1));
    EXPECT_STREQ(p.getMediaAttrByIndex(1, "rtpmap"), "111 opus/48000/2");
    EXPECT_EQ(p.getAudioChannelTotal(1), 2);
    // The channel count is not an argument, so the old /2 stays even when name and rate are both
    // replaced. The 111 set by the call before is kept as well.
    ASSERT_TRUE(p.modifyRtpMapAttribute(1, 0, -1, "MPEG4-GENERIC", 44100));
    EXPECT_STREQ(p.getMediaAttrByIndex(1, "rtpmap"), "111 MPEG4-GENERIC/44100/2");

    // Nothing to change counts as a failure, just like a section or payload position that does not
    // exist.
    EXPECT_FALSE(p.modifyRtpMapAttribute(1, 0, -1, nullptr, -1));
    EXPECT_FALSE(p.modifyRtpMapAttribute(2, 0, 1, nullptr, -1));
    EXPECT_FALSE(p.modifyRtpMapAttribute(1, 1, 1, nullptr, -1));
}

TEST(SdpParserFreq, SampleRateCodes) {
    // The codes do not follow the order of the rates: 64000 and 25600 come last, so neither
    // direction can be worked out by comparing sizes.
    const std::pair<int, int> table[] = {{1, 4000},   {2, 8000},   {3, 11025},   {4, 16000},   {5, 20000},
                                         {6, 22050},  {7, 32000},  {8, 44100},   {9, 48000},   {10, 96000},
                                         {11, 128000}, {12, 192000}, {13, 64000}, {14, 25600}};
    for (const auto& row : table) {
        EXPECT_EQ(freq2freqcode(row.second), row.first);
        EXPECT_EQ(freqcode2freq(row.first), static_cast<unsigned>(row.second));
    }
    // The two directions mark the unknown differently: a rate without a code gives 15, and a code
    // without a rate, 15 included, gives 0.
    EXPECT_EQ(freq2freqcode(12000), 15);
    EXPECT_EQ(freqcode2freq(0), 0u);
    EXPECT_EQ(freqcode2freq(15), 0u);
}

// ------------------------------------------------------------ round trips

TEST(SdpRoundTrip, BuiltDescriptionParsesBackToTheSameModel) {
    CSdpParser p;
    ASSERT_EQ(p.addOrigin("user", 42, 43, "IN", "IP4", "192.0.2.1"), 0);
    ASSERT_EQ(p.addName("Session"), 0);
    ASSERT_EQ(p.addInfo("a session"), 0);
    ASSERT_EQ(p.addUri("http://example.com/s"), 0);
    ASSERT_EQ(p.addEmail("a@example.com"), 0);
    ASSERT_EQ(p.addPhone("+1 555 0100"), 0);
    ASSERT_EQ(p.addConnectionToSession("224.2.1.1", 127, 3), 0);
    ASSERT_EQ(p.addBandwidthToSession("AS", 2000), 0);
    ASSERT_EQ(p.addTime(3000000000ull, 3000003600ull), 0);
    ASSERT_EQ(p.addZone(100, "-1h"), 0);
    ASSERT_EQ(p.addZone(200, "0"), 0);
    ASSERT_EQ(p.addKeyToSession("base64", "a2V5"), 0);
    ASSERT_EQ(p.addAttributeToSession("tool", "corvalent"), 0);
    // An empty value builds a bare "a=recvonly", which reads back with an empty value too, so the
    // models can be equal.
    ASSERT_EQ(p.addAttributeToSession("recvonly", ""), 0);
    ASSERT_EQ(p.addMedia("video", 5004, 1, "RTP/AVP", "96", 0), 0);
    ASSERT_EQ(p.addAttributeToMedia(0, "rtpmap", "96 H264/90000"), 0);
    ASSERT_EQ(p.addAttributeToMedia(0, "fmtp", "96 packetization-mode=1"), 0);
    ASSERT_EQ(p.addConnectionToMedia(0, "10.0.0.1", 0, 0), 0);
    ASSERT_EQ(p.addKeyToMedia(0, "clear", "abc"), 0);
    ASSERT_EQ(p.addMedia("audio", 5006, 2, "RTP/AVP", "97", 1), 0);
    ASSERT_EQ(p.addAttributeToMedia(1, "rtpmap", "97 opus/48000/2"), 0);
    // For IPv6 the TTL is 0 and the count stands alone, so this builds an address ending in /2. A
    // TTL given here would have no place in the line.
    ASSERT_EQ(p.addConnectionToMedia(1, "FF15::101", 0, 2, "IN", "IP6"), 0);

    CSdpParser q;
    ASSERT_EQ(q.attach(p.getStream()), 0);
    // addMedia fills only the format list; parsing fills both, so compare the rest.
    sdp_session expect = model(p);
    for (sdp_media& m : expect.media) {
        // The conversion throws on text that is not a number, so it relies on this test adding
        // numeric formats only. The payload numbers are filled in the copy and p stays as the
        // setters left it.
        for (const std::string& f : m.formats) m.payload_types.push_back(std::stoi(f));
    }
    EXPECT_TRUE(model(q) == expect) << p.getStream() << "\n----\n" << q.getStream();
    EXPECT_STREQ(q.getStream(), p.getStream());

    CSdpParser r;
    r = q;
    EXPECT_TRUE(model(r) == model(q));
    // Changes the source after the assignment; if both parsers shared one session, the new name
    // would show up in r.
    q.addName("changed");
    EXPECT_STREQ(r.getName(), "Session");  // an independent copy
}

// ------------------------------------------------------------ trailing white space

// Cameras end lines with blanks; every line must read as it does without them.
TEST(SdpCodec, TrailingWhiteSpaceOnAnyLineIsTolerated) {
    const std::vector<std::string> lines = {
        "v=0", "o=- 1700000000 1 IN IP4 192.168.1.64", "s=Media Presentation", "i=cam", "c=IN IP4 0.0.0.0",
        "b=AS:5100", "t=0 0", "a=control:*", "a=range:npt=0-", "m=video 0 RTP/AVP 96", "c=IN IP4 0.0.0.0",
        "b=AS:5000", "a=recvonly", "a=rtpmap:96 H264/90000", "a=fmtp:96 profile-level-id=420029; packetization-mode=1",
        "a=control:trackID=1", "m=audio 0 RTP/AVP 8", "a=rtpmap:8 PCMA/8000", "a=control:trackID=2"};
    // Puts the tail before the line end of every line or, with onlyMedia, of the m= lines alone.
    // The text without a tail comes from the same function, so white space and line ends are all
    // that differ.
    auto join = [&](const std::string& tail, const std::string& eol, bool onlyMedia) {
        std::string s;
        for (const std::string& l : lines) s += l + (!onlyMedia || l[0] == 'm' ? tail : "") + eol;
        return s;
    };
    CSdpParser clean;
    ASSERT_EQ(clean.attach(join("", "\r\n", false).c_str()), 0);
    ASSERT_EQ(clean.getMediaTotal(), 2);
    struct Case {
        const char* name;
        std::string tail;
        std::string eol;
        bool onlyMedia;
    } cases[] = {{"one blank after m= lines", " ", "\r\n", true},
                 {"one blank after every line", " ", "\r\n", false},
                 {"blanks and tabs after every line", " \t  ", "\r\n", false},
                 {"a tab after every line, bare line feeds", "\t", "\n", false},
                 {"blanks after m= lines, bare line feeds", "  ", "\n", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSdpParser p;
        ASSERT_EQ(p.attach(join(c.tail, c.eol, c.onlyMedia).c_str()), 0);
        ASSERT_EQ(p.getMediaTotal(), 2);
        // A blank after the last format must neither add an empty format nor get the m= line
        // refused. A refused line would move its attributes to the section before, and the two
        // control texts would no longer be one per section.
        EXPECT_STREQ(p.getMediaURLByIndex(0), "trackID=1");
        EXPECT_STREQ(p.getMediaURLByIndex(1), "trackID=2");
        EXPECT_EQ(p.getTrackIdByURL("trackID=2"), 2);
        EXPECT_STREQ(p.getMediaAttrByIndex(1, "rtpmap"), "8 PCMA/8000");
        // The full comparison also covers free text such as s= and i=, where a kept blank would
        // not show up in the getters above.
        EXPECT_TRUE(model(p) == model(clean)) << p.getStream();
        EXPECT_STREQ(p.getStream(), clean.getStream());
    }
}
