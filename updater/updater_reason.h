// Service reason reset of the failure epilogue.
#pragma once

// Build whose failed updates leave the reason behind, and the reason itself.
#define UPDT_REASON_RESET_BUILD "7135"
#define UPDT_REASON_UPGRADE "kvx-upgrade"

// On the affected build, removes the upgrade reason from the "custom" list of
// every package service that has it. Every failure is logged and skipped;
// nothing is answered.
void UPDTServiceReasonReset();
