#pragma once
// CMikey: one MIKEY key exchange (RFC 3830) with a pre-shared key, as
// initiator or responder. The messages travel as Base64 text (for example in
// an SDP "a=key-mgmt:mikey" attribute); CMikey never touches a socket.
//
// Initiator: setMikeyConfig(0, key, len); addSender(...) per local sender;
// optionally setSrtpInputKey; initiatorCreateMessage; initiatorAuthenticate
// with the answer; then generateTEK / generateSalt / getSender.
// Responder: setMikeyConfig; addSender...; responderAuthenticate with the
// offer; responderCreateMessage; then the same read-outs.
//
// Rules kept here:
// - An empty pre-shared key is refused. The unprotected form (NULL
//   encryption, NULL MAC, the SRTP key carried in clear) is used only after
//   setUnprotectedMode(true), and a responder holding a key never takes it.
// - The responder refuses an offer whose NTP-UTC time stamp is more than
//   mikeyClockSkewSeconds away from its clock, and one it has taken before
//   (a process-wide cache of recent offers).
// - A failed or stray message changes nothing: the new exchange is built
//   aside and replaces the established one only when it succeeded. A create
//   call whose text does not fit the buffer can be repeated.
// - Keys are read out only after a successful authentication; secrets are
//   wiped when released and never logged.
//
// Threads: every operation holds the object's mutex; one object may be called
// from several threads. Objects share only the replay cache (locked).
#include <cstdint>

#include "Corvalent/Export.h"

namespace Norvi {
namespace Corvalent {

enum MikeyState { mikeyStateIdle = 0, mikeyStateInitiator = 1, mikeyStateResponder = 2, mikeyStateAuthenticated = 3 };

// Largest accepted distance between an offer's time stamp and our clock.
enum { mikeyClockSkewSeconds = 300 };

struct MikeySender {
    uint32_t ssrc;
    uint32_t roc;
};

class CMikeyImpl;

class CORVALENT_API CMikey {
public:
    CMikey();
    ~CMikey();
    CMikey(const CMikey&) = delete;
    CMikey& operator=(const CMikey&) = delete;

    // Type 0 (pre-shared key) only; key of 1..1023 bytes, used up to its
    // first zero byte.
    int setMikeyConfig(int keyExchangeType, const void* key, int keyLength);
    // The host's explicit choice of the unprotected form (no key); a later
    // setMikeyConfig with a key ends it.
    int setUnprotectedMode(bool on);
    int addSender(uint32_t ssrc, uint32_t roc);
    // A TGK of 0..32 bytes for the next I_MESSAGE (0: a random one).
    int setSrtpInputKey(const uint8_t* key, int length);

    // length: in the capacity of text, out the Base64 length (one byte of the
    // capacity stays free for the terminating zero).
    int initiatorCreateMessage(char* text, int& length);
    bool initiatorAuthenticate(const char* text, int length);
    bool responderAuthenticate(const char* text, int length);
    int responderCreateMessage(char* text, int& length);

    int getMikeyState();
    void setMikeyState(int state);

    // 16-byte SRTP master key of the SSRC's crypto session; capacity >= 16.
    int generateTEK(uint32_t ssrc, uint8_t* key, int& length);
    // Without an SSRC no salt can be chosen: always fails.
    int generateSalt(char* salt, int& length);
    // 14-byte SRTP master salt of the SSRC's crypto session; capacity >= 14.
    int generateSalt(uint32_t ssrc, uint8_t* salt, int& length);
    int getSrtpInputKey(uint8_t* key, int& length);
    int getKvDataInfo(uint8_t* data, int& length);
    int getSender(uint32_t ssrc, uint32_t& roc);

private:
    CMikeyImpl* m_impl;
};

} // namespace Corvalent
} // namespace Norvi
