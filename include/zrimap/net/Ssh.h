// SSH tunnelling for the transport: an SSH connection (RFC 4251-4254) whose
// direct-tcpip channels carry IMAP sessions, the key used to log in to it,
// and the settings for closing a channel.
//
// The usual route is through Socket2 (sshTunnel, sshAuthenticatePw/Pk, then
// socket2Connect opens a channel) or the engine's pass-throughs; the classes
// here are public so that one SSH connection can be shared by several
// sockets (Socket2::getSshTransport / takeSshTunnel) and so that a key can be
// loaded and inspected before it is used.
//
// Time-outs and abort follow Socket2's rules: a set-up step (handshake,
// authentication, opening or closing a channel) gets timeoutMs in total
// (0: no limit), and while it waits it asks sp.m_progressMonitor about every
// 100 ms whether to stop. No call blocks without that bound, raises SIGPIPE
// or throws.
#pragma once

#include <cstddef>

#include "zrimap/base/StringBuffer.h"
#include "zrimap/base/ZendrelObject.h"

struct _LIBSSH2_SESSION;
struct _LIBSSH2_CHANNEL;
struct evp_pkey_st;

namespace zr {

class DataBuffer;
class LogBase;
class SocketParams;
class XString;

// How Socket2::sshCloseChannel closes a channel.
class SshReadParams {
public:
    // On: after sending our EOF and CLOSE, wait for the server's CLOSE (and
    // read and discard whatever the far end still sends before its EOF), so
    // the server has finished with the channel when the call returns. Off:
    // send ours and release the channel without waiting for the answer.
    bool m_waitForPeerClose = false;
    // The bound for the whole close, in ms. 0: nothing is waited for; what
    // cannot be sent at once is left to the SSH connection to finish.
    unsigned m_timeoutMs = 0;
    // The read time-out the bound was derived from, kept for the log.
    unsigned m_rawTimeoutMs = 0;

    // A read time-out that asks for no waiting at all.
    static constexpr unsigned kNoWaitReadTimeout = 0xABCD0123u;
    // What a read time-out of 0 ("none") becomes: six hours, long enough to
    // never cut off a live server, short enough to end eventually.
    static constexpr unsigned kUnlimitedCloseMs = 6u * 60u * 60u * 1000u;
    // The close bound for an engine read time-out: kNoWaitReadTimeout gives
    // 0, 0 gives kUnlimitedCloseMs, anything else is used as it is.
    static unsigned closeTimeoutFor(unsigned readTimeoutMs);
};

// A key pair for SSH public-key authentication (RFC 4252 section 7). It
// holds the private half; the public half is derived from it.
//
// Formats: OpenSSH ("-----BEGIN OPENSSH PRIVATE KEY-----", unencrypted or
// encrypted with bcrypt and AES-CTR/CBC/GCM as ssh-keygen writes it), and PEM
// (PKCS#1 RSA, SEC1 EC, PKCS#8, each optionally encrypted). Key types: RSA
// (signing with rsa-sha2-256 or rsa-sha2-512), Ed25519 and ECDSA on
// nistp256/384/521. DSA, hardware-backed (sk-) keys and other formats (PuTTY,
// ssh.com) are refused with an error that names them.
//
// Key material is wiped when the object is cleared or destroyed; buffers
// that held the file or its decrypted content are wiped before they are
// freed.
class _zrPublicKey {
public:
    _zrPublicKey();
    ~_zrPublicKey();
    _zrPublicKey(const _zrPublicKey&) = delete;
    _zrPublicKey& operator=(const _zrPublicKey&) = delete;

    // passphrase: null or "" for an unencrypted key (and ignored for one).
    // On failure the previous key, if any, is gone and log says why:
    // unreadable file, wrong passphrase, missing passphrase, unsupported key
    // type or format, damaged key.
    bool loadFromFile(const char* path, const char* passphrase, LogBase& log);
    bool loadFromMemory(const char* text, size_t n, const char* passphrase, LogBase& log);

    bool isLoaded() const { return m_pkey != nullptr; }
    void clear();

    // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", ...; "" when empty.
    const char* keyType() const;
    // The comment stored with an OpenSSH-format key ("" for PEM keys).
    const StringBuffer& comment() const { return m_comment; }
    // The public half as one authorized_keys line ("ssh-ed25519 AAAA...").
    bool getOpenSshPublicKey(StringBuffer& out) const;
    // "SHA256:" and the unpadded base64 of the SHA-256 of the public key
    // blob, as ssh-keygen -l shows it.
    bool getFingerprint(StringBuffer& out) const;

    // The public key blob (RFC 4253 section 6.6) under the algorithm name
    // `alg` (for RSA, the name the signature will use), and the signature
    // over data for that algorithm without its name (what goes inside the
    // signature blob). Used by SshTransport.
    bool getPublicBlob(const char* alg, DataBuffer& out) const;
    bool sign(const char* alg, const unsigned char* data, size_t n, DataBuffer& sig, LogBase& log) const;
    // The signature algorithm to use: for RSA "rsa-sha2-256" unless
    // rsaSigAlg names "rsa-sha2-512" or "ssh-rsa"; the key type otherwise.
    // Null when rsaSigAlg names something unknown.
    const char* signatureAlgorithm(const char* rsaSigAlg) const;

private:
    bool adopt(evp_pkey_st* pkey, const char* commentText, LogBase& log);
    bool loadOpenSsh(const char* text, size_t n, const char* passphrase, LogBase& log);
    bool loadPem(const char* text, size_t n, const char* passphrase, LogBase& log);

    evp_pkey_st* m_pkey = nullptr;
    int m_kind = 0;  // see SshKey.cpp
    StringBuffer m_comment;
};

// One SSH connection: the TCP descriptor and the libssh2 session on it,
// shared by reference count like Socket2 (created with a count of zero; the
// last decRefCount disconnects and frees it). Channels opened on it are
// independent of one another; one thread uses the connection at a time.
class SshTransport : public RefCountedObject {
public:
    static SshTransport* createNew();

    // Takes over a connected TCP descriptor (it is closed on failure too)
    // and runs the SSH handshake: version exchange, key exchange and the
    // server's host key (RFC 4253). remote is "host:port", for messages.
    bool startSession(int fd, const char* remote, unsigned timeoutMs, SocketParams& sp, LogBase& log);

    // The handshake succeeded and the connection has not been lost since.
    bool isConnected() const;
    bool isAuthenticated() const { return m_authenticated && isConnected(); }
    // Why the connection is no longer usable ("" while it is).
    const char* lostReason() const { return m_lostReason; }

    // "SHA256:<unpadded base64>" of the server's host key, as ssh-keygen -l
    // shows it; empty before the handshake.
    const StringBuffer& hostKeyFingerprint() const { return m_fingerprint; }
    // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
    const char* hostKeyAlgorithm() const { return m_hostKeyAlg; }

    // User authentication (RFC 4252). Password: the "password" method, or
    // "keyboard-interactive" when that is all the server offers (a single
    // prompt is answered with the password; more prompts are not answered).
    bool authenticatePassword(const XString& user, const XString& password, unsigned timeoutMs, SocketParams& sp,
                              LogBase& log);
    // rsaSigAlg: see _zrPublicKey::signatureAlgorithm.
    bool authenticatePublicKey(const XString& user, const char* rsaSigAlg, const _zrPublicKey& key,
                               unsigned timeoutMs, SocketParams& sp, LogBase& log);

    // A direct-tcpip channel to host:port (RFC 4254 section 7.2). Null on
    // failure, with the server's reason in the log and m_connectFailed set.
    _LIBSSH2_CHANNEL* openDirectTcpip(const char* host, int port, unsigned timeoutMs, SocketParams& sp,
                                      LogBase& log);
    // Sends EOF and CLOSE (RFC 4254 section 5.3) and, with waitForPeer, waits
    // for the server's close, discarding data it still sends. The channel is
    // released either way; false when the close could not be completed
    // within timeoutMs, was aborted, or the connection turned out to be lost.
    bool closeChannel(_LIBSSH2_CHANNEL* ch, bool waitForPeer, unsigned timeoutMs, SocketParams& sp, LogBase& log);

    // SSH_MSG_DISCONNECT (bounded by timeoutMs, best effort), then the
    // session and the descriptor are released. Every channel still open on
    // the connection ends with it.
    void disconnect(const char* description, unsigned timeoutMs, LogBase& log);

    // For the channel layer.
    _LIBSSH2_SESSION* session() const { return m_session; }
    int fd() const { return m_fd; }
    // Records that a libssh2 call ended with rc and, when rc means the
    // connection itself is gone or broken, marks it lost. Returns true then.
    bool noteResult(int rc);
    // libssh2's text for the last error on the session.
    const char* lastErrorText() const;
    // Called from the I/O callbacks.
    void noteIoFailure(int err, bool eof);
    bool ioCut() const { return m_ioCut; }

protected:
    ~SshTransport() override;

private:
    SshTransport();
    void markLost(const char* why);
    void releaseSession();
    void reapRetired();
    void retire(_LIBSSH2_CHANNEL* ch);
    // Runs op until it stops asking to be called again, waiting on the
    // socket in between; see SshTransport.cpp.
    template <class Op>
    int drive(Op op, unsigned timeoutMs, SocketParams& sp, LogBase& log);
    bool reportAuthFailure(const char* method, const XString& user, int rc, SocketParams& sp, LogBase& log);

    int m_fd = -1;
    _LIBSSH2_SESSION* m_session = nullptr;
    bool m_authenticated = false;
    bool m_lost = false;
    bool m_ioCut = false;  // the I/O callbacks refuse all further traffic
    char m_lostReason[200] = "not connected";
    char m_remote[80] = {0};
    StringBuffer m_fingerprint;
    char m_hostKeyAlg[40] = {0};
    StringBuffer m_authMethods;  // what the server offered, once asked
    // Channels whose close could not finish in time; freed when the server's
    // answer has arrived, or with the session.
    _LIBSSH2_CHANNEL* m_retired[16] = {nullptr};
    unsigned m_numRetired = 0;
    // The password for a keyboard-interactive exchange in progress.
    const XString* m_kbdPassword = nullptr;
    unsigned m_kbdPrompts = 0;

    friend struct SshCallbacks;
};

}  // namespace zr
