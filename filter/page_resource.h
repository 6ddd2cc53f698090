// Resource and control identifiers of the property page's dialog, shared by
// ZVDVBuffer.rc and property_page.cpp. Sizes are dialog units, so the page scales
// with the dialog font at any DPI.
#pragma once

#define IDD_ZVDVBUFFER_PAGE 100

// The page's size in dialog units (GetPageInfo converts them to pixels).
#define ZV_PAGE_CX 262
#define ZV_PAGE_CY 286

#define IDC_ZV_STATE 1001
#define IDC_ZV_OFFERED 1002
#define IDC_ZV_STORED 1003
#define IDC_ZV_DROPPED 1004
#define IDC_ZV_DELIVERED 1005
#define IDC_ZV_RAM 1006
#define IDC_ZV_DISK 1007
#define IDC_ZV_FILES 1008
#define IDC_ZV_FREE 1009
#define IDC_ZV_TIMELEFT 1010
#define IDC_ZV_TIMECODE 1011
#define IDC_ZV_BREAKS 1012
#define IDC_ZV_BUFSIZE 1013
#define IDC_ZV_WRITELOST 1014   // frames lost to failed spill writes
#define IDC_ZV_GUARDLOST 1015   // frames the disk guard held back
#define IDC_ZV_DISCARDED 1016   // frames discarded unread at the run's end
#define IDC_ZV_TIERBACKLOG 1017 // frames in the RAM tier now
#define IDC_ZV_TIER 1018        // the RAM tier's size in this run and its peak
#define IDC_ZV_PATH 1020
#define IDC_ZV_DISCARD 1021
#define IDC_ZV_MESSAGE 1022
#define IDC_ZV_STOP 1023
