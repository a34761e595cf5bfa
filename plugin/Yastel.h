// Yastel: the signing plug-in. A signing host loads libYastel.so, lists and
// opens the USB key through it, asks for the signing certificate and fetches
// the picture of one of the seals installed on the key.
//
// Every export returns 1 for success and 0 for failure. The plug-in shows its
// own few warnings (empty caption, warning icon) and the seal chooser; it
// makes a Qt application object for the call when the host has none, and
// shows nothing when there is no display.
//
// Calling order of a host:
//   ORVListToken(serials, &count)            four buffers of at least 17 bytes
//   ORVOpenDevice(&session, serial)          exactly one key present
//   ORVLoadCertEx(0, &certificate, &length)  the signing certificate (DER)
//   ORVReadSignPic(session, NULL, &length)   size query: the user chooses a seal
//   ORVReadSignPic(session, buffer, &length) fetch: 7, picture tag, picture bytes
//   ORVCloseDevice(session)
// Use the plug-in from one thread; a size query and its fetch belong together.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YASTEL_EXPORT __attribute__((visibility("default")))

// The card type code: "ZRUP" and its zero byte.
#define YASTEL_CARD_TYPE_LENGTH 5
// The largest certificate ORVLoadCertEx hands over.
#define YASTEL_CERTIFICATE_CAPACITY 4096
// The picture result: the value 7, the two tag bytes, the picture bytes.
#define YASTEL_PICTURE_MARK 7

// Writes "ZRUP" and a zero byte (5 bytes) into cardType.
YASTEL_EXPORT int ORVCardType(unsigned long unused, char* cardType);
// ListToken, OpenDevice and CloseDevice of the key library, passed on unchanged.
YASTEL_EXPORT int ORVCloseDevice(unsigned long session);
// Sets *value to 0 (four bytes). ORVGetAuthInfoForSignal is the same entry point.
YASTEL_EXPORT int ORVGetAuthInfo(unsigned long unused, uint32_t* value, unsigned long unused2);
YASTEL_EXPORT int ORVGetAuthInfoForSignal(unsigned long unused, uint32_t* value, unsigned long unused2);
YASTEL_EXPORT int ORVListToken(char** serials, unsigned long* count);
// Does nothing; 0.
YASTEL_EXPORT int ORVLoadCert(unsigned long unused, unsigned long unused2);
// Lets the user choose a signing certificate issued under the CA root and
// hands over its DER bytes: into *certificate when it is not null (room for
// YASTEL_CERTIFICATE_CAPACITY bytes), otherwise into a buffer the plug-in
// allocates with malloc() and never frees (the host releases it with free()).
// *length receives the certificate's length. On failure (no certificate,
// choice cancelled) the reason is shown and neither pointer is touched.
YASTEL_EXPORT int ORVLoadCertEx(unsigned long unused, unsigned char** certificate, unsigned long* length);
// Does nothing; 0.
YASTEL_EXPORT int ORVModifyPin(unsigned long unused);
YASTEL_EXPORT int ORVOpenDevice(unsigned long* session, const char* serial);
// With picture NULL: the user chooses one of the seals (no window for a
// single seal), *length receives an upper bound of the picture result's size
// and the seal is remembered for the next call. With a buffer: the remembered
// seal (or, without a preceding size query, one chosen now) is written as
// 7, tag, picture and *length receives the bytes written. A fetch never
// writes more than its size query reported. On failure *length is unchanged.
YASTEL_EXPORT int ORVReadSignPic(unsigned long session, unsigned char* picture, unsigned long* length);

#undef YASTEL_EXPORT

// The exports' types, for hosts that load the plug-in with dlopen().
typedef int (*ORVCardTypeFn)(unsigned long, char*);
typedef int (*ORVCloseDeviceFn)(unsigned long);
typedef int (*ORVGetAuthInfoFn)(unsigned long, uint32_t*, unsigned long);
typedef int (*ORVListTokenFn)(char**, unsigned long*);
typedef int (*ORVLoadCertFn)(unsigned long, unsigned long);
typedef int (*ORVLoadCertExFn)(unsigned long, unsigned char**, unsigned long*);
typedef int (*ORVModifyPinFn)(unsigned long);
typedef int (*ORVOpenDeviceFn)(unsigned long*, const char*);
typedef int (*ORVReadSignPicFn)(unsigned long, unsigned char*, unsigned long*);

#ifdef __cplusplus
}
#endif
