// A bare Qt Quick window (1180x800, one rectangle and one line of text): what zyvdesk idling at
// home is compared with by bench/desktop/idle.sh.
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(R"(import QtQuick
Window {
    width: 1180; height: 800; visible: true; color: "#0f1115"
    Text { anchors.centerIn: parent; text: "ZYV 管理器"; color: "white"; font.pixelSize: 20 }
})",
                    QUrl());
  QObject* window = component.create();
  if (window == nullptr) return 1;
  return QGuiApplication::exec();
}
