<?php
// A shared service for the tests, run by PHP's built-in server: "/svc/__qnapp__/launch" signs
// in with a posted ticket and "/svc/?action=" answers actions. Every request is appended to
// requests.jsonl in the folder SHARED_SERVICE_STATE names, and that folder's files choose
// the answers: "signin" (grant, 200, no-header, no-cookie) and "action" (echo, 401, 403,
// 500-json, 500-html, reset), read at each request.
$state = getenv('SHARED_SERVICE_STATE');
$uri = $_SERVER['REQUEST_URI'];
$body = file_get_contents('php://input');
$headers = [];
foreach (getallheaders() as $k => $v) $headers[strtolower($k)] = $v;
file_put_contents($state . '/requests.jsonl', json_encode([
    'method' => $_SERVER['REQUEST_METHOD'], 'uri' => $uri, 'headers' => $headers, 'body' => $body,
]) . "\n", FILE_APPEND | LOCK_EX);

function mode($state, $name, $default) {
    $m = @file_get_contents($state . '/' . $name);
    return $m === false ? $default : trim($m);
}

$service = 'http://' . $_SERVER['HTTP_HOST'] . '/svc/';
$path = parse_url($uri, PHP_URL_PATH);
if ($path === '/svc/__qnapp__/launch') {
    $signIns = count(glob($state . '/session-*'));
    $sid = 'sess-' . ($signIns + 1);
    $mode = mode($state, 'signin', 'grant');
    if (($_POST['ticket'] ?? '') === '' ) {
        http_response_code(400);
        return true;
    }
    touch($state . '/' . 'session-' . ($signIns + 1));
    if ($mode !== 'no-cookie') setcookie('sid', $sid, ['path' => '/svc/', 'httponly' => true]);
    if ($mode !== 'no-header') header('X-Quarnel-Authorization: granted');
    if ($mode === '200') {
        http_response_code(200);
        echo '{"ok":true}';
        return true;
    }
    header('Location: ' . $service, true, 303);
    return true;
}
if ($path === '/svc/') {
    $mode = mode($state, 'action', 'echo');
    if ($mode === 'reset') {
        // The connection ends without an answer: the whole server goes.
        posix_kill(posix_getpid(), 9);
    }
    if ($mode === '401' || $mode === '403') {
        http_response_code((int)$mode);
        echo '{"ok":false}';
        return true;
    }
    if ($mode === '500-html') {
        http_response_code(500);
        header('Content-Type: text/html');
        echo '<html><body>error</body></html>';
        return true;
    }
    if ($mode === '500-json') {
        http_response_code(500);
        header('Content-Type: application/json');
        echo '{"ok":true,"detail":"failed inside"}';
        return true;
    }
    header('Content-Type: application/json');
    echo json_encode(['ok' => true, 'action' => $_GET['action'] ?? '', 'session' => $_COOKIE['sid'] ?? '',
                      'payload' => json_decode($body)]);
    return true;
}
http_response_code(404);
return true;
