/*
 * Builds a security descriptor whose access list names just the user of the process token. It asks
 * the token for the user's SID, sizes one block for the descriptor and its list, and fills both in
 * place.
 */
#ifdef _WIN32
#include "platform/windows/owner_only_security.hpp"

#include <windows.h>

namespace velmora::platform {

std::vector<unsigned char> owner_only_descriptor() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The call without a buffer only reports the size needed; the second one fills `user`, which
  // must outlive `sid`, a pointer into it.
  std::vector<unsigned char> user(size);
  const bool known = size > 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  ::CloseHandle(token);
  if (!known) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
  // The list follows the descriptor in the same block, which therefore owns both.
  std::vector<unsigned char> block(sizeof(SECURITY_DESCRIPTOR) + acl_size);
  auto* descriptor = reinterpret_cast<SECURITY_DESCRIPTOR*>(block.data());
  auto* acl = reinterpret_cast<ACL*>(block.data() + sizeof(SECURITY_DESCRIPTOR));
  if (!::InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::InitializeAcl(acl, acl_size, ACL_REVISION) || !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
      !::SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return {};
  }
  // The descriptor points at the list inside this block. Moving the vector keeps that address, but
  // a copy would still point into the original.
  return block;
}

}  // namespace velmora::platform
#endif
