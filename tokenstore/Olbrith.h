// Olbrith: the USB key's sessions, serial number, PIN and named files, reached
// through the key's PKCS#11 module. Every export returns 1 for success and 0
// for failure and reports nothing else; callers word their own messages.
//
// Calling order of the programs: ListToken with four buffers of at least 17
// bytes; when exactly one key is present, OpenDevice with its serial; then
// GetCardID, VerifyPin or the file operations with the session handle it gave;
// CloseDevice at the end (only after a successful OpenDevice). ListToken fails
// while a key is open.
//
// Threads: call the exports from one thread at a time (the programs call them
// from their user-interface thread). The module is initialised without locking
// callbacks, and the open device (slot and session of the last OpenDevice) is
// one plain process-wide value; only the loading of the module is guarded.
//
// The module is loaded from the configured path on the first call that needs
// it. One that cannot be loaded does not keep this library from loading: every
// export that needs it gives 0 (CloseDevice 1), and that first call writes one
// line on standard error naming the path and the loader's reason.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define OLBRITH_EXPORT __attribute__((visibility("default")))

// Room the callers give ListToken: serial strings beyond the fourth are counted, not written.
#define OLBRITH_LIST_BUFFERS 4
// A serial string: the 16 bytes of the token's serial number field, blank padding kept, and a zero byte.
#define OLBRITH_SERIAL_LENGTH 16

OLBRITH_EXPORT int ListToken(char** serials, unsigned long* count);
OLBRITH_EXPORT int OpenDevice(unsigned long* session, const char* serial);
OLBRITH_EXPORT int CloseDevice(unsigned long session);
OLBRITH_EXPORT int GetCardID(unsigned long session, char* serial, unsigned long* length);
OLBRITH_EXPORT int VerifyPin(unsigned long session, const unsigned char* pin, unsigned char pinLength);

OLBRITH_EXPORT int GetCertCount(unsigned long session, unsigned char* count);
OLBRITH_EXPORT int ReadCert(unsigned long session, unsigned char index, unsigned char* buffer, unsigned long* length);
OLBRITH_EXPORT int GetContainterName(unsigned long session, unsigned char index, char* name);

// Named, fixed-size files kept on the key as PKCS#11 data objects.
OLBRITH_EXPORT int CreFileEx(unsigned long session, unsigned long size, const char* name);
OLBRITH_EXPORT int ExistFiles(unsigned long session, const char* name);
OLBRITH_EXPORT int WriteFile(unsigned long session, unsigned long offset, const unsigned char* data,
                             unsigned long length, const char* name);
OLBRITH_EXPORT int ReadFileBytes(unsigned long session, unsigned long offset, unsigned char* buffer,
                                 unsigned long length, const char* name);
OLBRITH_EXPORT int DelFiles(unsigned long session, const char* name);

#undef OLBRITH_EXPORT

#ifdef __cplusplus
}
#endif
