// placeholder so the library exists until its code arrives
