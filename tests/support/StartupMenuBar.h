// The menu bar as start-up leaves it, for tests that run without start-up:
// "MainMenu" from the nib, then the four submenus made and hung on menu 2 by
// start-up's own routine. Call it from a fixture's SetUp (the nib must be
// linked). Submenus a previous bar left in the hierarchical list go first.
#pragma once
#include <gtest/gtest.h>

#include "app/ApplicationStartup.h"
#include "platform/hitoolbox/HIToolbox.h"

inline void BuildStartupMenuBar() {
  IBNibRef nib = nullptr;
  ASSERT_EQ(CreateNibReference(CFSTR("ORX_DCAM"), &nib), noErr);
  ASSERT_EQ(SetMenuBarFromNib(nib, CFSTR("MainMenu")), noErr);
  for (const MyStartupSubmenu& s : kMyStartupSubmenus) DeleteMenu(s.mMenuID);
  const MyStartupSubmenu* missing = myHangStartupSubmenus(nib, nullptr);
  DisposeNibReference(nib);
  ASSERT_EQ(missing, nullptr) << missing->mName;
}
