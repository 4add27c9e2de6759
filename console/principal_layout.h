// The console window's layout in pixels: the window's size and each control's place. The
// window places its controls from here and the window tests check them against it. Labels
// and check boxes widen beyond their width when their caption needs more room.
#pragma once

namespace norvane::principal_layout {

struct Place {
  int left;
  int top;
  int width;
  int height;
};

inline constexpr int kWindowWidth = 548;
inline constexpr int kWindowHeight = 560;

// In their order of creation.
inline constexpr Place kBevel1{0, 0, 554, 588};
inline constexpr Place kLabel1{8, 114, 78, 13};
inline constexpr Place kEdtPort{8, 133, 121, 21};
inline constexpr Place kBtnIniciar{135, 131, 90, 25};
inline constexpr Place kMemo1{8, 335, 241, 209};
inline constexpr Place kButton1{280, 126, 75, 25};
inline constexpr Place kLabel2{135, 162, 8, 13};
inline constexpr Place kLabel3{8, 160, 89, 13};
inline constexpr Place kButton2{361, 126, 88, 25};
inline constexpr Place kCHPre{8, 242, 105, 17};
inline constexpr Place kMemoSalvar{328, 157, 177, 33};
inline constexpr Place kCHEstoque{8, 265, 105, 17};
inline constexpr Place kCHFat{8, 196, 116, 17};
inline constexpr Place kLabel4{16, 407, 8, 13};
inline constexpr Place kMemo2{263, 335, 266, 209};
inline constexpr Place kCHMesa{8, 219, 105, 17};
inline constexpr Place kLbNome{10, 157, 6, 13};
inline constexpr Place kLabel5{135, 114, 14, 13};
inline constexpr Place kChNomeDupl{8, 288, 210, 17};
inline constexpr Place kCheckBox1{8, 311, 149, 17};
// The top panel spans the window but for a 5-pixel margin on each side.
inline constexpr Place kPanel1{5, 5, kWindowWidth - 10, 86};
// Inside the panel: the logo at the left, the "X" and "_" buttons (of this size) at the
// right, "X" last.
inline constexpr Place kImage1{1, 1, 217, 84};
inline constexpr int kPanelButtonTop = 4;
inline constexpr int kPanelButtonWidth = 76;
inline constexpr int kPanelButtonHeight = 78;

}  // namespace norvane::principal_layout
