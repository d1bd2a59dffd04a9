;;; Foundation texts used by the desktop manager.
CQorvStrings->%d Days=%d 天
CQorvStrings->%d Hours=%d 小时
CQorvStrings->%d Minutes=%d 分钟
CQorvStrings->%d Seconds=%d 秒
CQorvTinyXmlDoc->Save XML to file failed.=保存 XML 文件失败。
