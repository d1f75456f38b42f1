// Steps shared by the tests that run the application from its start to its
// quit under a scripted user, on the simulated rig.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "app/ApplicationStartup.h"
#include "app/CameraAppleEvents.h"
#include "app/CameraOpening.h"
#include "camera_driver/DCAMCameraStruct.h"
#include "platform/appleevents/AppleEvents.h"
#include "platform/hitoolbox/ScriptedUser.h"
#include "platform/hitoolbox/UIModel.h"

namespace skyloom::test {

// Closes the camera windows that a script which failed half-way left open.
inline void CloseCameraWindowsLeftOpen() {
  for (int i = 0; i < 4; i++) {
    MyCameraWindowDataStruct* r = myFindCameraControlWindowDataPtr();
    if (r == nullptr) break;
    myCloseCameraWindows(r);
  }
}

// Until the frame sent last has been through the frame callback (a hang
// guard of a few seconds).
inline void WaitForDelivery() {
  MyCameraWindowDataStruct* r = myFindCameraControlWindowDataPtr();
  if (r == nullptr || r->mCameraHandle == nullptr) return;
  std::atomic_ref<SInt32> ready(r->mCameraHandle->mFrameReady), busy(r->mCameraHandle->mCallbackBusy);
  for (int i = 0; i < 5000 && (ready.load() != 0 || busy.load() != 0); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A script's event as the bus delivers it (with its slot number for
// ApplySettings): the Boolean and the error number of its reply.
inline std::pair<int, SInt32> SendAsScript(AEEventID id, SInt32 slot = 0) {
  AppleEvent event, reply;
  EXPECT_EQ(AECreateAppleEvent(kMyCameraEventClass, id, nullptr, kAutoGenerateReturnID, kAnyTransactionID, &event),
            noErr);
  if (slot != 0) {
    EXPECT_EQ(AEPutParamPtr(&event, keyDirectObject, typeLongInteger, &slot, sizeof slot), noErr);
  }
  SkyloomBeginRemoteAppleEvent();
  AESend(&event, &reply, kAEWaitReply, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr);
  SkyloomEndRemoteAppleEvent();
  Boolean b = 2;
  SInt32 number = 0;
  AEGetParamPtr(&reply, keyDirectObject, typeBoolean, nullptr, &b, sizeof b, nullptr);
  AEGetParamPtr(&reply, keyErrorNumber, typeSInt32, nullptr, &number, sizeof number, nullptr);
  AEDisposeDesc(&reply);
  AEDisposeDesc(&event);
  return {int(b), number};
}

// Start-up to quit with the user's script: the application's result, what it
// wrote on standard error in *err, and every step of the script taken.
inline int RunApplicationScripted(const skyloom::ui::ScriptedUser& user, std::string* err) {
  testing::internal::CaptureStderr();
  const int result = myApplicationMain();
  *err = testing::internal::GetCapturedStderr();
  // The windows belong to the main thread; the window model says on standard
  // error when another thread reaches it.
  EXPECT_EQ(err->find("HIToolbox called off the main thread"), std::string::npos) << *err;
  EXPECT_TRUE(user.Errors().empty()) << user.Errors()[0] << "\n" << skyloom::ui::DescribeModel();
  EXPECT_EQ(user.Pending(), 0u);
  return result;
}

}  // namespace skyloom::test
