;;; Service host program and the service it runs as.
TamselServer=Tamsel 服务
This execute file must be run as service.=此程序必须作为服务运行。
Starting service %s ...=正在启动服务 %s ...
Start servers failed.=启动服务器失败。
Start servers success.=启动服务器成功。
Stop service %s success.=停止服务 %s 成功。
Start server %s failed.=启动服务器 %s 失败。
Server %s did not stop in time.=服务器 %s 未能按时停止。
