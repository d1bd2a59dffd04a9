DateTime->yyyy-mm-dd=yyyy年mm月dd日
DateTime->hh:nn:ss=hh时nn分ss秒
DateTime->yyyy-mm-dd hh:nn:ss=yyyy年mm月dd日 hh:nn:ss
