/* Asks Windows whether a file carries a valid Authenticode signature, as Explorer and
   SmartScreen ask: WinVerifyTrust with WINTRUST_ACTION_GENERIC_VERIFY_V2, no user
   interface, no revocation check.

     verify_trust FILE

   Prints WinVerifyTrust's result as eight hexadecimal digits ("0x00000000" for a valid
   signature, 0x800B0100 TRUST_E_NOSIGNATURE, 0x80096010 TRUST_E_BAD_DIGEST, ...).
   Exit status: 0 when the result was printed, 2 on bad usage. */
#include <windows.h>

#include <softpub.h>
#include <stdio.h>
#include <wintrust.h>

enum { kUsage = 2 };

/* Returns WinVerifyTrust's verdict on the file at path (UTF-16), closing its state. */
static LONG VerifyFile(const wchar_t *path) {
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_FILE_INFO file;
  WINTRUST_DATA data;
  LONG result;
  ZeroMemory(&file, sizeof file);
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path;
  ZeroMemory(&data, sizeof data);
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  result = WinVerifyTrust((HWND)INVALID_HANDLE_VALUE, &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust((HWND)INVALID_HANDLE_VALUE, &action, &data);
  return result;
}

int main(int argc, char **argv) {
  wchar_t path[MAX_PATH];
  if (argc != 2 || MultiByteToWideChar(CP_ACP, 0, argv[1], -1, path, MAX_PATH) == 0) {
    fprintf(stderr, "usage: verify_trust FILE (a path shorter than MAX_PATH)\n");
    return kUsage;
  }
  printf("0x%08lX\n", (unsigned long)VerifyFile(path));
  return 0;
}
