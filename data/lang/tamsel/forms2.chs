;;; The forms layer's main window, pickers and list view.
Forms->The window "%s" needs a display (DISPLAY).=窗口“%s”需要显示器（DISPLAY）。
Forms->All Files (*)=所有文件 (*)
Forms->Filename:=文件名：
Forms->Show:=显示：
Forms->Save=保存
Forms->File Systems=文件系统
Forms->Favorites=收藏夹
Forms->The file exists. Replace it?=文件已存在，要替换吗？
