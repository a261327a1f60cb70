// The descriptor the saved configuration is created with. Wine keeps no access lists on files, so
// this is where the list itself is checked; on Windows the file tests also read it back.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/windows/owner_only_security.hpp"

namespace velmora::platform {
namespace {

TEST(OwnerOnlySecurity, GrantsTheCurrentUserAloneAndInheritsNothing) {
  auto block = owner_only_descriptor();
  ASSERT_FALSE(block.empty());
  auto* descriptor = reinterpret_cast<SECURITY_DESCRIPTOR*>(block.data());
  ASSERT_TRUE(IsValidSecurityDescriptor(descriptor));

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0);

  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(acl, nullptr);
  ASSERT_EQ(acl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(acl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(allowed->Mask, static_cast<ACCESS_MASK>(GENERIC_ALL));

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  unsigned char user[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
  CloseHandle(token);
  EXPECT_TRUE(EqualSid(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &allowed->SidStart));
}

}  // namespace
}  // namespace velmora::platform
#endif
